// SPDX-License-Identifier: BSD-2-Clause
// Our own load options, as firmware, boot managers and the shell hand them over: the
// input is the LoadOptions buffer of the image's loaded-image record. The second stage
// it names is resolved on our own volume, compared with our own path and read from
// the volume; its name is also turned into the 8-bit form a network path takes.

#include "tests/fuzz/harness.h"

#include "host/firmware/firmware.h"
#include "vorn/load-options.h"
#include "vorn/second_stage.h"

namespace {
constexpr size_t LARGEST_INPUT = 8u << 10;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > LARGEST_INPUT)
		return -1;
	fuzz::run(data, size, [&] {
		EFI_HANDLE volume = fw::add_volume();
		fw::add_file(volume, u"\\EFI\\distro\\vornx64.efi", {'M', 'Z'});
		fw::add_file(volume, u"\\EFI\\distro\\grubx64.efi", {'M', 'Z'});
		fw::add_file(volume, u"\\EFI\\distro\\second.efi", {'M', 'Z'});
		fw::set_image_path(u"\\EFI\\distro\\vornx64.efi", volume);
		fw::set_load_options(std::vector<uint8_t>(data, data + size));

		if (EFI_ERROR(set_second_stage(fw::image_handle())) || !second_stage_st.second_stage)
			return;
		EFI_LOADED_IMAGE *li = fw::loaded_image();
		{
			vorn::pool_ptr<CHAR16> path;
			generate_path_from_image_path(li, second_stage_st.second_stage, &path);
		}
		is_our_path(li, second_stage_st.second_stage);

		{
			vorn::pool_ptr<CHAR16> resolved;
			vorn::pool_ptr<void> file;
			int file_size = 0;
			read_image(fw::image_handle(), second_stage_st.second_stage, &resolved, &file, &file_size);
		}

		CHAR8 *narrow = nullptr;
		if (!EFI_ERROR(str16_to_str8(second_stage_st.second_stage, &narrow))) {
			UINTN n = strlena(narrow);
			auto *out = static_cast<char *>(AllocatePool(n + 1));
			if (out) {
				translate_slashes(out, reinterpret_cast<char *>(narrow));
				FreePool(out);
			}
			FreePool(narrow);
		}
	});
	return 0;
}
