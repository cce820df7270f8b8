// SPDX-License-Identifier: BSD-2-Clause
// The load options of the program's own image: which second stage to start and what to
// hand it, taken from whatever the firmware, a boot manager or the shell put in the
// loaded-image record; and the path helpers the boot flow shares.
//
// The option buffer comes from outside, so every unit is read through a bounds-checked
// byte offset and the 16-bit units are read and written bytewise: OptionalData after an
// odd-length file-path list starts at an odd address.

#include "vorn/load-options.h"

#include "lib/device_path.h"
#include "lib/errlog.h"
#include "base/pool.h"
#include "base/safe_math.h"
#include "vorn/second_stage.h"

#include <limits>

namespace {

// Appended to the options by some firmware boot managers; cut off before parsing.
constexpr EFI_GUID BDS_GUID = {0x8108ac4e, 0x9f11, 0x4d59, {0x85, 0x0e, 0xe2, 0x1a, 0x52, 0x2c, 0x59, 0xb2}};

// EFI_LOAD_OPTION: Attributes (u32), FilePathListLength (u16), then the Description.
constexpr UINT32 LOAD_OPTION_PATH_LENGTH_OFFSET = 4;
constexpr UINT32 LOAD_OPTION_DESCRIPTION_OFFSET = 6;
constexpr UINT32 LOAD_OPTION_MIN_SIZE = 12;

constexpr UINT8 END_DEVICE_PATH = 0x7f;
constexpr UINT8 END_ENTIRE_SUBTYPE = 0xff;
constexpr UINT16 DEVICE_PATH_HEADER_SIZE = 4;

constexpr CHAR16 SPACE = u' ';
constexpr CHAR16 BACKSLASH = u'\\';

CHAR16 unit_at(const UINT8 *p) { return vorn::load_le16(p); }

void put_unit(UINT8 *p, CHAR16 c) { vorn::store_le16(p, c); }

// Unit i of a UCS-2 string that may start at an odd address: second_stage and the
// words split from an option buffer point into it, where a file-path list of odd
// length leaves them unaligned. Every read of such a string goes through here.
CHAR16 char_at(const CHAR16 *s, UINTN i) { return unit_at(reinterpret_cast<const UINT8 *>(s) + i * sizeof(CHAR16)); }

CHAR16 fold(CHAR16 c) { return (c >= u'a' && c <= u'z') ? static_cast<CHAR16>(c - u'a' + u'A') : c; }

UINTN str_len(const CHAR16 *s)
{
	UINTN n = 0;
	while (char_at(s, n))
		n++;
	return n;
}

// Case-sensitive prefix test.
bool starts_with(const CHAR16 *s, const char16_t *prefix)
{
	for (UINTN i = 0; prefix[i]; i++)
		if (char_at(s, i) != prefix[i])
			return false;
	return true;
}

int clamp_to_int(UINTN n)
{
	return n > static_cast<UINTN>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
								       : static_cast<int>(n);
}

// A new pool string made of a[0..alen) followed by b[0..blen), owned by the result;
// empty when the sizes overflow or the pool is out of memory.
vorn::pool_ptr<CHAR16> join(const CHAR16 *a, UINTN alen, const CHAR16 *b, UINTN blen)
{
	UINTN units = 0, bytes = 0;
	if (!vorn::checked_add<UINTN>(alen, blen, &units) || !vorn::checked_add<UINTN>(units, 1, &units) ||
	    !vorn::checked_mul<UINTN>(units, sizeof(CHAR16), &bytes))
		return {};
	vorn::pool_ptr<CHAR16> out(static_cast<CHAR16 *>(AllocatePool(bytes)));
	if (!out)
		return {};
	CHAR16 *text = out.get();
	for (UINTN i = 0; i < alen; i++)
		text[i] = char_at(a, i);
	for (UINTN i = 0; i < blen; i++)
		text[alen + i] = char_at(b, i);
	text[alen + blen] = 0;
	return out;
}

// The length of the program's directory within `dir` (the FilePath text, with "/"
// already turned into backslashes), collapsing runs of backslashes in place when the
// directory is longer than one character. Ends at the first backslash of the last run.
UINTN make_directory(CHAR16 *dir)
{
	UINTN len = str_len(dir);
	UINTN last = len;
	for (UINTN i = 0; i < len; i++)
		if (dir[i] == BACKSLASH)
			last = i;
	if (last == len)
		return 0;
	while (last > 0 && dir[last - 1] == BACKSLASH)
		last--;
	UINTN dirlen = last + 1;
	if (dirlen > 1) {
		UINTN out = 0;
		for (UINTN i = 0; i < dirlen; i++) {
			if (dir[i] == BACKSLASH && out > 0 && dir[out - 1] == BACKSLASH)
				continue;
			dir[out++] = dir[i];
		}
		dirlen = out;
	}
	dir[dirlen] = 0;
	return dirlen;
}

// The Description of an EFI_LOAD_OPTION of `size` bytes whose file-path list is
// `path_length` bytes long: its size in bytes with the terminating zero character, or 0
// when it is not one (a character of U+0100 or above, or no terminator in range).
UINT32 description_size(const UINT8 *opt, UINT32 size, UINT32 path_length)
{
	UINT32 range = 0;
	if (!vorn::checked_sub(size, LOAD_OPTION_DESCRIPTION_OFFSET, &range) ||
	    !vorn::checked_sub(range, path_length, &range))
		return 0;
	for (UINT32 i = 0; vorn::range_in(range, i, sizeof(CHAR16)); i += sizeof(CHAR16)) {
		const UINT8 *c = opt + LOAD_OPTION_DESCRIPTION_OFFSET + i;
		if (c[1] != 0)
			return 0;
		if (c[0] == 0)
			return i + sizeof(CHAR16);
	}
	return 0;
}

// Walks the device-path nodes from `offset` to the end node, or while a node header
// fits; *walked is the bytes walked, end node included. False when a node is malformed
// or runs past the buffer.
bool walk_file_path_list(const UINT8 *opt, UINT32 size, UINT32 offset, UINT32 *walked)
{
	UINT32 pos = offset;
	while (vorn::range_in(size, pos, DEVICE_PATH_HEADER_SIZE)) {
		const UINT8 type = opt[pos];
		const UINT8 subtype = opt[pos + 1];
		const UINT16 length = vorn::load_le16(opt + pos + 2);
		if (length < DEVICE_PATH_HEADER_SIZE || !vorn::range_in(size, pos, length))
			return false;
		if (type == END_DEVICE_PATH && subtype == END_ENTIRE_SUBTYPE) {
			if (length != DEVICE_PATH_HEADER_SIZE)
				return false;
			pos += length;
			break;
		}
		pos += length;
	}
	// pos only ever grows from offset.
	return vorn::checked_sub(pos, offset, walked);
}

// When li holds a whole EFI_LOAD_OPTION, points its LoadOptions at the OptionalData
// (null when there is none) and returns true.
bool take_optional_data(EFI_LOADED_IMAGE *li)
{
	auto *opt = static_cast<UINT8 *>(li->LoadOptions);
	const UINT32 size = li->LoadOptionsSize;
	if (size < LOAD_OPTION_MIN_SIZE)
		return false;

	const UINT32 path_length = vorn::load_le16(opt + LOAD_OPTION_PATH_LENGTH_OFFSET);
	if (!vorn::sum_within<UINT32>(path_length, 10, size))
		return false;
	const UINT32 desc_size = description_size(opt, size, path_length);
	if (!desc_size)
		return false;

	// The Description ends within the bytes before the file-path list, so neither sum
	// below passes size.
	const UINT32 path_offset = LOAD_OPTION_DESCRIPTION_OFFSET + desc_size;
	if (path_offset + path_length == size) {
		li->LoadOptions = nullptr;
		li->LoadOptionsSize = 0;
		return true;
	}
	UINT32 walked = 0;
	if (!walk_file_path_list(opt, size, path_offset, &walked) || walked != path_length)
		return false;

	const UINT32 data_offset = path_offset + path_length;
	UINT32 data_size = 0;
	if (!vorn::checked_sub(size, data_offset, &data_size))
		return false;
	li->LoadOptions = opt + data_offset;
	li->LoadOptionsSize = data_size;
	return true;
}

bool ends_with_bds_guid(const UINT8 *opt, UINT32 size)
{
	UINT32 at = 0;
	if (!vorn::checked_sub<UINT32>(size, sizeof(EFI_GUID), &at) || at == 0)
		return false;
	const auto *guid = reinterpret_cast<const UINT8 *>(&BDS_GUID);
	const UINT8 *tail = opt + at;
	for (UINTN i = 0; i < sizeof(EFI_GUID); i++)
		if (tail[i] != guid[i])
			return false;
	return true;
}

} // namespace

int StrnCaseCmp(const CHAR16 *s1, const CHAR16 *s2, int len)
{
	for (int i = 0; i < len; i++) {
		const CHAR16 c1 = fold(char_at(s1, i));
		const CHAR16 c2 = fold(char_at(s2, i));
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (c1 == 0)
			return 0;
	}
	return 0;
}

int StrCaseCmp(const CHAR16 *s1, const CHAR16 *s2) { return StrnCaseCmp(s1, s2, std::numeric_limits<int>::max()); }

CHAR16 *split_load_options(CHAR16 *in, UINT32 in_size, CHAR16 **remaining, UINT32 *remaining_size)
{
	if (!in)
		return nullptr;
	auto *p = reinterpret_cast<UINT8 *>(in);
	UINT32 size = in_size;
	UINT32 after = 0;
	while (vorn::checked_sub<UINT32>(size, sizeof(CHAR16), &after) && unit_at(p) == SPACE) {
		p += sizeof(CHAR16);
		size = after;
	}

	UINT32 end = 0;
	while (vorn::range_in(size, end, sizeof(CHAR16)) && unit_at(p + end) != SPACE && unit_at(p + end) != 0)
		end += sizeof(CHAR16);
	UINT32 rest = 0;
	if (!vorn::checked_sub(size, end, &rest) || !vorn::checked_sub<UINT32>(rest, sizeof(CHAR16), &rest))
		return nullptr;

	put_unit(p + end, 0);
	*remaining_size = rest;
	*remaining = rest ? reinterpret_cast<CHAR16 *>(p + end + sizeof(CHAR16)) : nullptr;
	return reinterpret_cast<CHAR16 *>(p);
}

EFI_STATUS generate_path_from_image_path(EFI_LOADED_IMAGE *li, CHAR16 *ImagePath, vorn::pool_ptr<CHAR16> *PathName)
{
	PathName->reset();
	static constexpr char16_t efi_root[] = u"\\EFI\\";
	const UINTN name_len = str_len(ImagePath);

	if (starts_with(ImagePath, efi_root)) {
		*PathName = join(ImagePath, name_len, nullptr, 0);
		if (!*PathName) {
			report_error(u"Failed to allocate path buffer\n");
			return EFI_OUT_OF_RESOURCES;
		}
		return EFI_SUCCESS;
	}

	// A record without a FilePath has no directory: names stay bare.
	vorn::pool_ptr<CHAR16> dir;
	UINTN dirlen = 0;
	if (li->FilePath) {
		dir = device_path_to_text(li->FilePath);
		if (!dir) {
			report_error(u"Failed to allocate path buffer\n");
			return EFI_OUT_OF_RESOURCES;
		}
		for (CHAR16 *c = dir.get(); *c; c++)
			if (*c == u'/')
				*c = BACKSLASH;
		dirlen = make_directory(dir.get());
	}

	UINTN file_start = 0;
	for (UINTN i = 0; i < name_len; i++)
		if (char_at(ImagePath, i) == BACKSLASH)
			file_start = i + 1;
	const CHAR16 *file = ImagePath + file_start;
	const UINTN file_len = name_len - file_start;

	const CHAR16 *prefix = dir.get();
	if (!prefix || StrnCaseCmp(file, prefix, clamp_to_int(dirlen)) == 0)
		dirlen = 0;
	*PathName = join(prefix, dirlen, file, file_len);
	if (!*PathName) {
		report_error(u"Failed to allocate path buffer\n");
		return EFI_OUT_OF_RESOURCES;
	}
	return EFI_SUCCESS;
}

BOOLEAN is_our_path(EFI_LOADED_IMAGE *li, CHAR16 *path)
{
	if (!li->FilePath)
		return FALSE;
	vorn::pool_ptr<CHAR16> dppath(device_path_to_text(li->FilePath));
	if (!dppath)
		return FALSE;

	vorn::pool_ptr<CHAR16> resolved;
	EFI_STATUS efi_status = generate_path_from_image_path(li, path, &resolved);
	if (EFI_ERROR(efi_status)) {
		report_error(u"Unable to generate path %s: %r\n", path, efi_status);
		return TRUE;
	}

	dprint(u"dppath: %s\n", dppath.get());
	dprint(u"path:   %s\n", path);
	return StrnCaseCmp(resolved.get(), dppath.get(), clamp_to_int(str_len(dppath.get()))) == 0;
}

EFI_STATUS parse_load_options(EFI_LOADED_IMAGE *li)
{
	// A boot without load options (the removable-media path) shows no empty dump.
	if (li->LoadOptions && li->LoadOptionsSize != 0) {
		dprint(u"full load options:\n");
		dhexdump(li->LoadOptions, li->LoadOptionsSize);
	} else {
		dprint(u"no load options\n");
	}

	if (!li->LoadOptions || li->LoadOptionsSize == 0 || li->LoadOptionsSize % 2 != 0)
		return EFI_SUCCESS;

	UINT32 without_guid = 0;
	if (ends_with_bds_guid(static_cast<const UINT8 *>(li->LoadOptions), li->LoadOptionsSize) &&
	    vorn::checked_sub<UINT32>(li->LoadOptionsSize, sizeof(EFI_GUID), &without_guid))
		li->LoadOptionsSize = without_guid;

	if (unit_at(static_cast<const UINT8 *>(li->LoadOptions)) == 0)
		return EFI_SUCCESS;

	if (!take_optional_data(li)) {
		CHAR16 *rest = nullptr;
		UINT32 rest_size = 0;
		CHAR16 *word = split_load_options(static_cast<CHAR16 *>(li->LoadOptions), li->LoadOptionsSize, &rest,
						  &rest_size);
		if (word && is_our_path(li, word)) {
			li->LoadOptions = rest;
			li->LoadOptionsSize = rest_size;
		}
	}

	CHAR16 *rest = nullptr;
	UINT32 rest_size = 0;
	CHAR16 *word = split_load_options(static_cast<CHAR16 *>(li->LoadOptions), li->LoadOptionsSize, &rest, &rest_size);
	if (word) {
		second_stage_st.second_stage = word;
		second_stage_st.load_options = rest;
		second_stage_st.load_options_size = rest_size;
	}
	return EFI_SUCCESS;
}
