// SPDX-License-Identifier: BSD-2-Clause
// A block of signature lists as each trust list meets it. The first byte picks the
// list ("db", "dbx", the machine owner's "MokList" (searched as "MokListRT") or
// "MokListX" as the key-state import holds them, or the built-in vendor deny list); the
// rest is the block. The deny or allow lookup then runs with the digests and the
// embedded signature of the project's signed test image, so hash lists are matched
// and X.509 lists are tried as signers.

#include "tests/fuzz/harness.h"

#include "lib/errlog.h"
#include "base/siglist.h"
#include "vorn/trust.h"
#include "base/vorn_lock.h"
#include "mok/mok.h"

#include <cstring>
#include <string>

namespace {
constexpr size_t LARGEST_INPUT = 64u << 10;

enum role : uint8_t { DB, DBX, MOK_LIST_RT, MOK_LIST_X, VENDOR_DBX, ROLES };
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0 || size > LARGEST_INPUT)
		return -1;
	const auto which = static_cast<role>(data[0] % ROLES);
	const std::vector<uint8_t> block(data + 1, data + size);

	const auto &sig = fuzz::data_file("signature.bin");
	const auto &sha256 = fuzz::data_file("image.sha256");
	const auto &sha1 = fuzz::data_file("image.sha1");
	fuzz::run(data, size, [&] {
		fuzz::buffer cert(sig.data(), sig.size());
		const auto *win_cert = reinterpret_cast<const WIN_CERTIFICATE_EFI_PKCS *>(cert.data());
		fuzz::buffer vendor(block.data(), block.size());

		switch (which) {
		case DB:
			fuzz::put_list(u"db", EFI_SECURE_BOOT_DB_GUID, block);
			break;
		case DBX:
			fuzz::put_list(u"dbx", EFI_SECURE_BOOT_DB_GUID, block);
			break;
		case MOK_LIST_RT:
		case MOK_LIST_X:
			// As the import leaves the entry (the next input's start forgets it).
			for (mok_state_variable *v = mok_st.mok_state_variables; v->name; v++) {
				if (std::u16string(v->name) == (which == MOK_LIST_RT ? u"MokList" : u"MokListX")) {
					v->data = vendor.size() ? vendor.data() : nullptr;
					v->data_size = vendor.size();
				}
			}
			break;
		default:
			mok_st.vendor_deauthorized_null = vendor.data();
			mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(vendor.size());
			break;
		}

		if (which == DB || which == MOK_LIST_RT) {
			check_allowlist(nullptr, sha256.data(), sha1.data());
			check_allowlist(win_cert, sha256.data(), sha1.data());
		} else {
			check_denylist(nullptr, sha256.data(), sha1.data());
			check_denylist(win_cert, sha256.data(), sha1.data());
		}
		if (!block.empty() && std::memcmp(vendor.data(), block.data(), block.size()) != 0)
			fuzz::fail("a list walk modified the list");
	});
	return 0;
}
