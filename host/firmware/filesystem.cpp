// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's volumes: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL over an
// in-memory tree, behaving as the firmware's FAT driver does where the UEFI
// specification leaves room (case-insensitive names, "." and ".." entries in
// subdirectories, runs of backslashes taken as one).

#include "host/firmware/internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace fw {
namespace {

// gnu-efi's SIZE_OF_EFI_FILE_INFO takes the offset through a null pointer, which
// clang's UndefinedBehaviorSanitizer (the fuzz build) reports.
constexpr UINTN FILE_INFO_HEADER_SIZE = offsetof(EFI_FILE_INFO, FileName);

using detail::DevicePathBytes;

// Owns its children and points back at its parent, so a path can be followed in both directions.
// Each node is its own heap object: growing a children vector moves the owning pointers and leaves
// the Node addresses held by open handles valid.
struct Node {
	// Kept in the case it was given, since comparisons go through same_name. The root's name is
	// empty.
	std::u16string name;
	bool directory = false;
	std::vector<uint8_t> data; // stored bytes; a large file reads zeros past them
	uint64_t size = 0;         // the file's size as GetInfo reports it
	UINT64 attribute = 0;
	// Null for the root, which is how the code below recognises it.
	Node *parent = nullptr;
	std::vector<std::unique_ptr<Node>> children;
	// Set by file_delete once the node has left its parent's children. Read, write, position, info
	// and flush calls on other handles to it then return EFI_DEVICE_ERROR.
	bool deleted = false;
};

// Owned through a unique_ptr, so proto and the device path bytes keep their addresses while
// F->volumes grows. The handle database stores raw pointers to both.
struct Volume {
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto; // first, so that This leads back here
	EFI_HANDLE handle = nullptr;
	VolumeOptions options;
	std::unique_ptr<Node> root;
	DevicePathBytes device_path;
	// Deleted nodes stay alive while handles may still point at them.
	std::vector<std::unique_ptr<Node>> removed;
	// Failure switches, by the upper-case absolute path.
	std::map<std::u16string, EFI_STATUS> open_failures, read_failures, info_failures;
	EFI_STATUS open_volume_status = EFI_SUCCESS;
	// When set, a directory read into too small a buffer leaves the caller's size as it was
	// instead of storing the size needed.
	bool keep_size = false;
};

// Two handles on one node have separate positions and access rights but share the node's bytes and
// size.
struct OpenFile {
	EFI_FILE_PROTOCOL proto; // first, so that This leads back here
	Volume *volume;
	Node *node;
	bool writable;
	uint64_t position = 0; // byte offset, or the index of the next directory entry
};

struct FileSystemState {
	std::vector<std::unique_ptr<Volume>> volumes;
	std::vector<std::unique_ptr<OpenFile>> open;
};

// Null until the first fw::reset() runs the hook below, so a volume can be added only after that.
FileSystemState *F = nullptr;

// Drops the volumes and open handles together. By then fw::reset() has already replaced the handle
// database that pointed into them.
void reset_file_systems()
{
	delete F;
	F = new FileSystemState();
}

detail::ResetHook reset_hook(reset_file_systems);

// Reference times of every file: 2024-01-01 00:00:00, time zone unspecified.
EFI_TIME file_time()
{
	EFI_TIME t{};
	t.Year = 2024;
	t.Month = 1;
	t.Day = 1;
	t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
	return t;
}

// Folds ASCII letters only: u'a' (97) becomes u'A' (65), while an accented letter compares by its
// exact code.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool same_name(const std::u16string &a, const std::u16string &b)
{
	// Besides being quick, this keeps b[i] below within range.
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (upper(a[i]) != upper(b[i]))
			return false;
	return true;
}

// Empty components vanish, so leading, doubled and trailing backslashes have no effect: \EFI\\BOOT
// gives EFI and BOOT. "." and ".." stay as ordinary components, which file_open resolves itself.
std::vector<std::u16string> split_path(const std::u16string &path)
{
	std::vector<std::u16string> parts;
	std::u16string part;
	for (char16_t c : path) {
		if (c == u'\\') {
			if (!part.empty())
				parts.push_back(part);
			part.clear();
		} else {
			part += c;
		}
	}
	if (!part.empty())
		parts.push_back(part);
	return parts;
}

// Gives the one spelling under which failure switches are stored and looked up: {efi, Boot}
// becomes \EFI\BOOT, and an empty list, the root, becomes a single backslash.
std::u16string key_of(const std::vector<std::u16string> &parts)
{
	std::u16string key;
	for (auto &p : parts) {
		key += u'\\';
		for (char16_t c : p)
			key += upper(c);
	}
	return key.empty() ? u"\\" : key;
}

// Climbs to the root and inserts each name at the front, so the result reads from the top down.
// The root adds nothing, hence an empty list for it.
std::vector<std::u16string> parts_of(const Node *n)
{
	std::vector<std::u16string> parts;
	for (; n && n->parent; n = n->parent)
		parts.insert(parts.begin(), n->name);
	return parts;
}

Node *child(Node *dir, const std::u16string &name)
{
	for (auto &c : dir->children)
		if (same_name(c->name, name))
			return c.get();
	return nullptr;
}

// Does not look for an existing entry. Callers do that first with child or lookup, or two siblings
// could share a name.
Node *add_child(Node *dir, const std::u16string &name, bool directory)
{
	auto n = std::make_unique<Node>();
	n->name = name;
	n->directory = directory;
	n->attribute = directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
	n->parent = dir;
	dir->children.push_back(std::move(n));
	return dir->children.back().get();
}

// An unknown handle here is a mistake in the test's own set-up, so it throws instead of returning
// an EFI status.
Volume *as_volume(EFI_HANDLE handle)
{
	for (auto &v : F->volumes)
		if (v->handle == handle)
			return v.get();
	throw std::invalid_argument("firmware stand-in: not a volume handle");
}

// Walks from the root; nullptr when a component is missing.
Node *lookup(Volume *v, const std::vector<std::u16string> &parts)
{
	Node *n = v->root.get();
	for (auto &p : parts) {
		// A file in the middle of a path ends the walk; the last component may be of either kind.
		if (!n->directory)
			return nullptr;
		n = child(n, p);
		if (!n)
			return nullptr;
	}
	return n;
}

// Reuses directories that exist and creates the others on the way down. The throw leaves the tree
// unchanged, because a directory created here is still empty and cannot hold a file that blocks
// the next component.
Node *make_directories(Volume *v, const std::vector<std::u16string> &parts)
{
	Node *n = v->root.get();
	for (auto &p : parts) {
		Node *next = child(n, p);
		if (!next)
			next = add_child(n, p, true);
		if (!next->directory)
			throw std::invalid_argument("firmware stand-in: a file stands where a directory should be");
		n = next;
	}
	return n;
}

// Finds the handle by comparing addresses, without reading through This, so a stale pointer is
// recognised without touching freed memory.
OpenFile *as_open_file(EFI_FILE_PROTOCOL *This)
{
	for (auto &f : F->open)
		if (&f->proto == This)
			return f.get();
	// A handle that was closed (or never opened) is a bug in the code under test.
	std::fprintf(stderr, "firmware stand-in: EFI_FILE_PROTOCOL call on a closed or unknown handle %p\n",
		     static_cast<void *>(This));
	std::abort();
}

// Destroys the OpenFile: f and the protocol pointer its user holds both dangle afterwards.
void close_handle(OpenFile *f)
{
	auto it = std::find_if(F->open.begin(), F->open.end(), [&](auto &p) { return p.get() == f; });
	F->open.erase(it);
}

// Builds the key from where the node stands now, so a renamed file no longer meets the switch set
// for its old path.
EFI_STATUS failure_for(const std::map<std::u16string, EFI_STATUS> &failures, const Node *n)
{
	auto it = failures.find(key_of(parts_of(n)));
	return it == failures.end() ? EFI_SUCCESS : it->second;
}

// The name counts with its terminator. The fixed part takes 80 bytes, so A.TXT needs 80 + 6 * 2 =
// 92.
UINTN file_info_size(const Node *n) { return FILE_INFO_HEADER_SIZE + (n->name.size() + 1) * sizeof(CHAR16); }

// The name is passed separately because a directory read reports "." and ".." under those names
// and not under the node's own. The caller must have checked that the buffer holds the fixed part,
// the name and its terminator.
void write_file_info(const Node *n, const std::u16string &name, void *buffer)
{
	auto *info = static_cast<EFI_FILE_INFO *>(buffer);
	info->Size = FILE_INFO_HEADER_SIZE + (name.size() + 1) * sizeof(CHAR16);
	info->FileSize = n->directory ? 0 : n->size;
	// Rounds up to whole units of 4096: 5000 bytes give 8192, an empty file gives 0.
	info->PhysicalSize = (info->FileSize + 4095) / 4096 * 4096;
	info->CreateTime = file_time();
	info->LastAccessTime = file_time();
	info->ModificationTime = file_time();
	info->Attribute = n->attribute;
	std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
}

// The entries a directory read goes through: "." and ".." first in subdirectories,
// as FAT keeps them on disk.
struct DirEntry {
	const Node *node;
	std::u16string name;
};
// Built anew for each read and indexed by OpenFile::position. In a subdirectory 0 is ".", 1 is
// ".." and 2 the first child; in the root 0 is the first child.
std::vector<DirEntry> dir_entries(const Node *dir)
{
	std::vector<DirEntry> out;
	if (dir->parent) {
		out.push_back({dir, u"."});
		out.push_back({dir->parent, u".."});
	}
	for (auto &c : dir->children)
		out.push_back({c.get(), c->name});
	return out;
}

EFI_FILE_PROTOCOL *new_handle_on(Volume *v, Node *n, bool writable);

// ---- EFI_FILE_PROTOCOL --------------------------------------------------------------------

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **new_handle, CHAR16 *file_name, UINT64 mode,
			    UINT64 attributes)
{
	OpenFile *f = as_open_file(This);
	if (!new_handle || !file_name)
		return EFI_INVALID_PARAMETER;
	// Just the three mode combinations UEFI defines are accepted; write without read, for example,
	// falls through to the error.
	bool writable = false;
	bool create = false;
	if (mode == EFI_FILE_MODE_READ) {
	} else if (mode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)) {
		writable = true;
	} else if (mode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) {
		writable = create = true;
		// Attributes matter only when creating, so the other modes leave them unchecked.
		if (attributes & ~static_cast<UINT64>(EFI_FILE_VALID_ATTR))
			return EFI_INVALID_PARAMETER;
	} else {
		return EFI_INVALID_PARAMETER;
	}
	if (writable && f->volume->options.read_only)
		return EFI_WRITE_PROTECTED;

	std::u16string name(reinterpret_cast<const char16_t *>(file_name));
	if (name.empty())
		return EFI_NOT_FOUND;
	// A trailing backslash asks for a directory. split_path drops it, so it is remembered here for
	// the check at the end.
	bool dir_intended = name.back() == u'\\';
	// Resolve the name lexically first, so that a failure switch on a path applies
	// whether the file exists or not.
	std::vector<std::u16string> parts = name.front() == u'\\' ? std::vector<std::u16string>{} : parts_of(f->node);
	// An absolute name starts at the root whatever the handle stands on; a relative one needs a
	// directory to start from.
	if (name.front() != u'\\' && !f->node->directory)
		return EFI_NOT_FOUND;
	// With the handle on \EFI\BOOT, the name ..\vorn\a.efi starts from {EFI, BOOT}, drops BOOT and
	// ends as {EFI, vorn, a.efi}. Climbing above the root is an error.
	for (auto &component : split_path(name)) {
		if (component == u".")
			continue;
		if (component == u"..") {
			if (parts.empty())
				return EFI_INVALID_PARAMETER;
			parts.pop_back();
			continue;
		}
		parts.push_back(component);
	}
	if (auto it = f->volume->open_failures.find(key_of(parts)); it != f->volume->open_failures.end())
		return it->second;

	Node *n = lookup(f->volume, parts);
	if (!n) {
		// Creation adds the last component alone, so its parent directory must exist already.
		if (!create || parts.empty())
			return EFI_NOT_FOUND;
		std::vector<std::u16string> above(parts.begin(), parts.end() - 1);
		Node *dir = lookup(f->volume, above);
		if (!dir || !dir->directory)
			return EFI_NOT_FOUND;
		n = add_child(dir, parts.back(), attributes & EFI_FILE_DIRECTORY);
		// Replaces the default from add_child with the caller's attributes and keeps the directory
		// bit in step with the node's kind.
		n->attribute = attributes | (n->directory ? EFI_FILE_DIRECTORY : 0);
	} else if (writable && !create && (n->attribute & EFI_FILE_READ_ONLY)) {
		return EFI_ACCESS_DENIED;
	}
	if (dir_intended && !n->directory)
		return EFI_NOT_FOUND;
	*new_handle = new_handle_on(f->volume, n, writable);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *This)
{
	close_handle(as_open_file(This));
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL *This)
{
	OpenFile *f = as_open_file(This);
	// What the checks need is copied out now, because close_handle destroys f.
	Node *n = f->node;
	Volume *v = f->volume;
	bool writable = f->writable;
	close_handle(f); // the handle is closed whatever the outcome
	// FAT removes only empty directories, never the root.
	if (!n->parent || n->deleted || v->options.read_only || !writable || !n->children.empty())
		return EFI_WARN_DELETE_FAILURE;
	auto &siblings = n->parent->children;
	auto it = std::find_if(siblings.begin(), siblings.end(), [&](auto &p) { return p.get() == n; });
	n->deleted = true;
	// Ownership moves to the removed list before the slot is erased; erasing first would free a
	// node that other handles may still point at.
	v->removed.push_back(std::move(*it));
	siblings.erase(it);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buffer)
{
	OpenFile *f = as_open_file(This);
	if (!size)
		return EFI_INVALID_PARAMETER;
	if (f->node->deleted)
		return EFI_DEVICE_ERROR;
	// Checked before the kind of node, so a switch on a directory's path makes its listing fail
	// too.
	if (EFI_STATUS s = failure_for(f->volume->read_failures, f->node); s != EFI_SUCCESS)
		return s;
	if (f->node->directory) {
		auto entries = dir_entries(f->node);
		// The end of a directory is a success with size 0, which is what ends a caller's loop.
		if (f->position >= entries.size()) {
			*size = 0;
			return EFI_SUCCESS;
		}
		const DirEntry &e = entries[f->position];
		UINTN need = FILE_INFO_HEADER_SIZE + (e.name.size() + 1) * sizeof(CHAR16);
		// The position stays where it is, so a retry with a larger buffer gets the same entry.
		if (*size < need) {
			if (!f->volume->keep_size)
				*size = need;
			return EFI_BUFFER_TOO_SMALL;
		}
		if (!buffer)
			return EFI_INVALID_PARAMETER;
		write_file_info(e.node, e.name, buffer);
		*size = need;
		f->position++;
		return EFI_SUCCESS;
	}
	const Node *n = f->node;
	// Exactly at the end is allowed and reads 0 bytes. Beyond it, where file_set_position can
	// lead, is an error.
	if (f->position > n->size)
		return EFI_DEVICE_ERROR;
	// A short read is not an error: 100 bytes asked for at position 30 of a 40-byte file give 10.
	uint64_t count = std::min<uint64_t>(*size, n->size - f->position);
	if (count && !buffer)
		return EFI_INVALID_PARAMETER;
	auto *out = static_cast<uint8_t *>(buffer);
	// Splits the read into stored bytes and the zeros after them. With 100 bytes stored in a file
	// of size 10000, 50 bytes at position 90 are 10 copied and 40 zeros.
	uint64_t stored = f->position < n->data.size() ? std::min<uint64_t>(count, n->data.size() - f->position) : 0;
	if (stored)
		std::memcpy(out, n->data.data() + f->position, stored);
	if (count > stored)
		std::memset(out + stored, 0, count - stored);
	f->position += count;
	*size = count;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buffer)
{
	OpenFile *f = as_open_file(This);
	// A null buffer is accepted when there is nothing to write.
	if (!size || (*size && !buffer))
		return EFI_INVALID_PARAMETER;
	Node *n = f->node;
	if (n->deleted)
		return EFI_DEVICE_ERROR;
	if (n->directory)
		return EFI_UNSUPPORTED;
	if (f->volume->options.read_only)
		return EFI_WRITE_PROTECTED;
	if (!f->writable || (n->attribute & EFI_FILE_READ_ONLY))
		return EFI_ACCESS_DENIED;
	// Near the top of the 64-bit range the sum wraps, and a wrapped end is smaller than the
	// position.
	uint64_t end = f->position + *size;
	if (end < f->position)
		return EFI_VOLUME_FULL;
	// Fills a gap between the stored bytes and the write with zeros. In a large file the zeros
	// that were implied up to there become stored ones.
	if (n->data.size() < end)
		n->data.resize(end, 0);
	if (*size)
		std::memcpy(n->data.data() + f->position, buffer, *size);
	// Overwriting the middle of a file must not shorten it, hence the larger of the two.
	n->size = std::max<uint64_t>(n->size, end);
	f->position = end;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_position(EFI_FILE_PROTOCOL *This, UINT64 *position)
{
	OpenFile *f = as_open_file(This);
	if (!position)
		return EFI_INVALID_PARAMETER;
	if (f->node->deleted)
		return EFI_DEVICE_ERROR;
	// On a directory the position is an entry index, not a byte offset, so there is nothing
	// meaningful to report.
	if (f->node->directory)
		return EFI_UNSUPPORTED;
	*position = f->position;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_set_position(EFI_FILE_PROTOCOL *This, UINT64 position)
{
	OpenFile *f = as_open_file(This);
	if (f->node->deleted)
		return EFI_DEVICE_ERROR;
	if (f->node->directory) {
		// Only a rewind is defined on directories.
		if (position != 0)
			return EFI_UNSUPPORTED;
		f->position = 0;
		return EFI_SUCCESS;
	}
	// The highest value is UEFI's way to ask for the end of the file. Other positions are stored
	// as given, past the end included: a read there fails, a write fills the gap.
	f->position = position == UINT64_MAX ? f->node->size : position;
	return EFI_SUCCESS;
}

std::u16string label_of(const Volume *v) { return v->options.label; }

// A call with too small a buffer returns the size needed and a second call fetches the data. The
// type is settled before the size, so an unknown GUID gives EFI_UNSUPPORTED however large the
// buffer is.
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *This, EFI_GUID *type, UINTN *size, VOID *buffer)
{
	OpenFile *f = as_open_file(This);
	if (!type || !size)
		return EFI_INVALID_PARAMETER;
	if (f->node->deleted)
		return EFI_DEVICE_ERROR;
	if (EFI_STATUS s = failure_for(f->volume->info_failures, f->node); s != EFI_SUCCESS)
		return s;
	std::u16string label = label_of(f->volume);
	UINTN need;
	if (guid_equal(*type, GenericFileInfo))
		need = file_info_size(f->node);
	else if (guid_equal(*type, FileSystemInfo))
		need = SIZE_OF_EFI_FILE_SYSTEM_INFO + (label.size() + 1) * sizeof(CHAR16);
	else if (guid_equal(*type, FileSystemVolumeLabelInfo))
		need = SIZE_OF_EFI_FILE_SYSTEM_VOLUME_LABEL_INFO + (label.size() + 1) * sizeof(CHAR16);
	else
		return EFI_UNSUPPORTED;
	if (*size < need) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	if (!buffer)
		return EFI_INVALID_PARAMETER;
	if (guid_equal(*type, GenericFileInfo)) {
		write_file_info(f->node, f->node->name, buffer);
	} else if (guid_equal(*type, FileSystemInfo)) {
		auto *info = static_cast<EFI_FILE_SYSTEM_INFO *>(buffer);
		info->Size = need;
		info->ReadOnly = f->volume->options.read_only;
		// Fixed figures, 256 MiB in total and 128 MiB free; what the files hold does not change
		// them.
		info->VolumeSize = 256ull << 20;
		info->FreeSpace = 128ull << 20;
		info->BlockSize = 512;
		std::memcpy(info->VolumeLabel, label.c_str(), (label.size() + 1) * sizeof(CHAR16));
	} else {
		std::memcpy(buffer, label.c_str(), (label.size() + 1) * sizeof(CHAR16));
	}
	*size = need;
	return EFI_SUCCESS;
}

// The length of a UCS-2 name within `bytes` bytes, or npos when it is not terminated.
size_t bounded_name_length(const CHAR16 *name, size_t bytes)
{
	for (size_t i = 0; i < bytes / sizeof(CHAR16); i++)
		if (!name[i])
			return i;
	return std::u16string::npos;
}

// Checks the whole request before touching the node, so a refused call changes nothing. The name
// is the last thing that can be refused.
EFI_STATUS set_file_info(OpenFile *f, UINTN size, const void *buffer)
{
	const auto *info = static_cast<const EFI_FILE_INFO *>(buffer);
	// The buffer must hold the fixed part and one character, and the Size field inside it may not
	// reach beyond the buffer. That field then bounds the search for the name's end.
	if (size < FILE_INFO_HEADER_SIZE + sizeof(CHAR16) || info->Size > size || info->Size < FILE_INFO_HEADER_SIZE)
		return EFI_BAD_BUFFER_SIZE;
	size_t length = bounded_name_length(info->FileName, info->Size - FILE_INFO_HEADER_SIZE);
	if (length == std::u16string::npos)
		return EFI_BAD_BUFFER_SIZE;
	Node *n = f->node;
	if (info->Attribute & ~static_cast<UINT64>(EFI_FILE_VALID_ATTR))
		return EFI_INVALID_PARAMETER;
	// Whether a node is a file or a directory is settled when it is created.
	if ((info->Attribute & EFI_FILE_DIRECTORY) != (n->attribute & EFI_FILE_DIRECTORY))
		return EFI_ACCESS_DENIED;
	if (n->directory && info->FileSize != 0)
		return EFI_ACCESS_DENIED;
	std::u16string name(reinterpret_cast<const char16_t *>(info->FileName), length);
	if (!n->parent) {
		// The root has no name to change.
		if (!name.empty() && name != u"\\")
			return EFI_ACCESS_DENIED;
	} else if (name != n->name) {
		// A rename stays within its directory, so a backslash, which would mean a move, is
		// refused.
		if (name.empty() || name.find(u'\\') != std::u16string::npos)
			return EFI_INVALID_PARAMETER;
		Node *other = child(n->parent, name);
		// Names match without regard to case, so renaming a.txt to A.TXT finds the node itself.
		// Only a different node is a collision.
		if (other && other != n)
			return EFI_ACCESS_DENIED;
		n->name = name;
	}
	n->attribute = info->Attribute;
	// The cut matters when the file grows again: 100 bytes shrunk to 40 and set back to 100 read
	// as 40 old bytes and 60 zeros.
	if (!n->directory) {
		// Growing adds zeros (read past the stored bytes); shrinking cuts them.
		if (n->data.size() > info->FileSize)
			n->data.resize(info->FileSize);
		n->size = info->FileSize;
	}
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_set_info(EFI_FILE_PROTOCOL *This, EFI_GUID *type, UINTN size, VOID *buffer)
{
	OpenFile *f = as_open_file(This);
	if (!type || !buffer)
		return EFI_INVALID_PARAMETER;
	if (f->node->deleted)
		return EFI_DEVICE_ERROR;
	if (f->volume->options.read_only)
		return EFI_WRITE_PROTECTED;
	if (guid_equal(*type, GenericFileInfo)) {
		// Changing a file needs a handle opened for writing; the label below needs just a writable
		// volume.
		if (!f->writable)
			return EFI_ACCESS_DENIED;
		return set_file_info(f, size, buffer);
	}
	const CHAR16 *label = nullptr;
	size_t bytes = 0;
	if (guid_equal(*type, FileSystemInfo)) {
		if (size < SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16))
			return EFI_BAD_BUFFER_SIZE;
		label = static_cast<const EFI_FILE_SYSTEM_INFO *>(buffer)->VolumeLabel;
		bytes = size - SIZE_OF_EFI_FILE_SYSTEM_INFO;
	} else if (guid_equal(*type, FileSystemVolumeLabelInfo)) {
		label = static_cast<const CHAR16 *>(buffer);
		bytes = size;
	} else {
		return EFI_UNSUPPORTED;
	}
	size_t length = bounded_name_length(label, bytes);
	if (length == std::u16string::npos)
		return EFI_BAD_BUFFER_SIZE;
	f->volume->options.label.assign(reinterpret_cast<const char16_t *>(label), length);
	return EFI_SUCCESS;
}

// Writes go straight to the node, so nothing is pending and the call comes down to checking the
// handle.
EFI_STATUS EFIAPI file_flush(EFI_FILE_PROTOCOL *This)
{
	OpenFile *f = as_open_file(This);
	if (f->node->deleted)
		return EFI_DEVICE_ERROR;
	if (!f->writable)
		return EFI_ACCESS_DENIED;
	return EFI_SUCCESS;
}

// Returns the address of proto inside the OpenFile, which F->open owns until the handle is closed,
// deleted through or dropped by a reset.
EFI_FILE_PROTOCOL *new_handle_on(Volume *v, Node *n, bool writable)
{
	auto f = std::make_unique<OpenFile>();
	f->proto = EFI_FILE_PROTOCOL{};
	f->proto.Revision = EFI_FILE_PROTOCOL_REVISION;
	f->proto.Open = file_open;
	f->proto.Close = file_close;
	f->proto.Delete = file_delete;
	f->proto.Read = file_read;
	f->proto.Write = file_write;
	f->proto.GetPosition = file_get_position;
	f->proto.SetPosition = file_set_position;
	f->proto.GetInfo = file_get_info;
	f->proto.SetInfo = file_set_info;
	f->proto.Flush = file_flush;
	f->volume = v;
	f->node = n;
	f->writable = writable;
	F->open.push_back(std::move(f));
	return &F->open.back()->proto;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root)
{
	auto it = std::find_if(F->volumes.begin(), F->volumes.end(), [&](auto &v) { return &v->proto == This; });
	if (it == F->volumes.end() || !root)
		return EFI_INVALID_PARAMETER;
	Volume *v = it->get();
	if (v->open_volume_status != EFI_SUCCESS)
		return v->open_volume_status;
	*root = new_handle_on(v, v->root.get(), !v->options.read_only);
	return EFI_SUCCESS;
}

// VenHw(stand-in GUID)/HD(n,GPT,signature,start,size): enough for LocateDevicePath to
// tell volumes apart and for device-path text to show something plausible.
DevicePathBytes volume_device_path(UINT32 number)
{
	DevicePathBytes path;
	static constexpr EFI_GUID vendor = {0x766f726e, 0x7465, 0x7374, {0x8d, 0x5a, 0x1e, 0x2b, 0x3c, 0x4d, 0x00, 0x01}};
	detail::append_node(path, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, &vendor, sizeof(vendor));
	// The node body: number at 0, start at 4, size at 12, signature at 20 and the two type bytes
	// at 36 and 37. The 8-byte fields are unaligned, hence the copies by memcpy.
	uint8_t hd[38] = {};
	// 0x80000 blocks of 512 bytes are the 256 MiB that file_get_info reports. Start and signature
	// depend on the number, which gives each volume a path of its own.
	UINT64 start = 2048ull * number, blocks = 0x80000;
	std::memcpy(hd + 0, &number, 4);
	std::memcpy(hd + 4, &start, 8);
	std::memcpy(hd + 12, &blocks, 8);
	EFI_GUID signature = {0x5a5a0000u + number, 0x1234, 0x4abc, {0x9a, 0x8b, 0x7c, 0x6d, 0x5e, 0x4f, 0x30, 0x21}};
	std::memcpy(hd + 20, &signature, 16);
	hd[36] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
	hd[37] = SIGNATURE_TYPE_GUID;
	detail::append_node(path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, hd, sizeof(hd));
	detail::append_end_node(path);
	return path;
}

// Unlike file_open this takes "." and ".." literally. Null means that the path does not exist.
Node *file_node(EFI_HANDLE volume, const std::u16string &path) { return lookup(as_volume(volume), split_path(path)); }

} // namespace

// ---- The public face --------------------------------------------------------------------------

EFI_HANDLE add_volume(const VolumeOptions &options)
{
	auto v = std::make_unique<Volume>();
	v->proto = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, open_volume};
	v->options = options;
	v->root = std::make_unique<Node>();
	v->root->directory = true;
	v->root->attribute = EFI_FILE_DIRECTORY;
	v->device_path = volume_device_path(static_cast<UINT32>(F->volumes.size() + 1));
	EFI_HANDLE h = nullptr;
	// The first call creates the handle, the second adds to it. Both store pointers into *v, which
	// stay valid when the unique_ptr moves into F->volumes.
	install_protocol(&h, FileSystemProtocol, &v->proto);
	install_protocol(&h, DevicePathProtocol, v->device_path.data());
	v->handle = h;
	F->volumes.push_back(std::move(v));
	return h;
}

void add_file(EFI_HANDLE volume, const std::u16string &path, const std::vector<uint8_t> &data)
{
	add_large_file(volume, path, data.size(), data);
}

// Lets a test have a huge file while storing a few bytes: data is its beginning, and reads give
// zeros from there up to size.
void add_large_file(EFI_HANDLE volume, const std::u16string &path, uint64_t size, const std::vector<uint8_t> &data)
{
	Volume *v = as_volume(volume);
	auto parts = split_path(path);
	if (parts.empty() || data.size() > size)
		throw std::invalid_argument("firmware stand-in: add_file needs a name and data within the size");
	Node *dir = make_directories(v, {parts.begin(), parts.end() - 1});
	Node *n = child(dir, parts.back());
	if (n && n->directory)
		throw std::invalid_argument("firmware stand-in: a directory has that name");
	if (!n)
		n = add_child(dir, parts.back(), false);
	// An existing file gets new contents in place, so its attribute stays and open handles see the
	// change.
	n->data = data;
	n->size = size;
}

void add_directory(EFI_HANDLE volume, const std::u16string &path)
{
	make_directories(as_volume(volume), split_path(path));
}

void set_file_attribute(EFI_HANDLE volume, const std::u16string &path, UINT64 attribute)
{
	Node *n = file_node(volume, path);
	if (!n)
		throw std::invalid_argument("firmware stand-in: no such file");
	// The directory bit comes from the node and not from the caller, so the attribute cannot
	// contradict the node's kind.
	n->attribute = (attribute & ~static_cast<UINT64>(EFI_FILE_DIRECTORY)) | (n->directory ? EFI_FILE_DIRECTORY : 0);
}

std::optional<std::vector<uint8_t>> volume_file(EFI_HANDLE volume, const std::u16string &path)
{
	Node *n = file_node(volume, path);
	if (!n || n->directory)
		return std::nullopt;
	// These are the stored bytes alone, which for a file from add_large_file can be fewer than its
	// size.
	return n->data;
}

bool volume_has_directory(EFI_HANDLE volume, const std::u16string &path)
{
	Node *n = file_node(volume, path);
	return n && n->directory;
}

// Leaves out "." and "..". A missing path, a file and an empty directory all give an empty list.
std::vector<std::u16string> directory_entries(EFI_HANDLE volume, const std::u16string &path)
{
	Node *n = file_node(volume, path);
	std::vector<std::u16string> names;
	if (n && n->directory)
		for (auto &c : n->children)
			names.push_back(c->name);
	return names;
}

namespace {
// The path need not exist yet, and key_of makes case and doubled backslashes irrelevant.
// EFI_SUCCESS removes the switch.
void set_failure(std::map<std::u16string, EFI_STATUS> &failures, const std::u16string &path, EFI_STATUS status)
{
	std::u16string key = key_of(split_path(path));
	if (status == EFI_SUCCESS)
		failures.erase(key);
	else
		failures[key] = status;
}
} // namespace

// Takes effect after file_open has resolved "." and ".." and before it looks for the file, so it
// covers creation too.
void fail_open(EFI_HANDLE volume, const std::u16string &path, EFI_STATUS status)
{
	set_failure(as_volume(volume)->open_failures, path, status);
}

void fail_read(EFI_HANDLE volume, const std::u16string &path, EFI_STATUS status)
{
	set_failure(as_volume(volume)->read_failures, path, status);
}

// Covers queries for the volume's label made through that file as well, since file_get_info checks
// the switch before the type.
void fail_get_info(EFI_HANDLE volume, const std::u16string &path, EFI_STATUS status)
{
	set_failure(as_volume(volume)->info_failures, path, status);
}

void fail_open_volume(EFI_HANDLE volume, EFI_STATUS status) { as_volume(volume)->open_volume_status = status; }

void directory_reads_keep_size(EFI_HANDLE volume, bool keep) { as_volume(volume)->keep_size = keep; }

// Root handles from OpenVolume count too, so 0 means that the code under test has closed
// everything it opened.
size_t open_file_handles() { return F->open.size(); }

} // namespace fw
