// SPDX-License-Identifier: BSD-2-Clause
// KeyWarden's path for a refused second stage: a list of the images and certificate
// files beside it on the boot volume; the person picks one, sees what it is, confirms,
// and its digest (as vorn computes it) or certificate is enrolled in MokList.

#include "keywarden/keywarden.h"

#include "lib/console.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "pe/pe.h"
#include "base/file_handle.h"
#include "base/protocol.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "base/vorn_lock.h"

#include <cstring>

namespace {

// Lets the person enrol a file from the boot loader's own directory. offer_enrolment lists the
// suitable files there, reads the picked one, and has prepare turn it into a one-entry signature
// list: an image gives its digest, a certificate file its DER bytes. After a yes and the stored
// password, if there is one, the list goes through the same apply_pending and write_key_change as
// a request, and the machine is reset. Each earlier way out returns EFI_ABORTED with nothing
// enrolled, after leaving an outcome through write_result.
constexpr size_t MAX_CHOICES = 32;
// Counts the terminator, so names of up to 63 characters are offered.
constexpr size_t NAME_CHARS = 64;
// Larger files are not offered: a second stage or a certificate is far smaller.
constexpr UINT64 MAX_FILE = 64u << 20;

struct choice {
	CHAR16 name[NAME_CHARS];
	bool image; // .efi: its digest; otherwise a certificate (.cer, .der, .crt, .pem)
};

CHAR16 lower(CHAR16 c) { return c >= u'A' && c <= u'Z' ? static_cast<CHAR16>(c + 32) : c; }

// The suffix must be given in lower case, because only the name's characters are folded: "A.EFI"
// matches ".efi".
bool ends_with(const CHAR16 *name, const char16_t *suffix)
{
	UINTN n = StrLen(const_cast<CHAR16 *>(name));
	UINTN s = 0;
	while (suffix[s])
		s++;
	if (n < s)
		return false;
	for (UINTN i = 0; i < s; i++)
		if (lower(name[n - s + i]) != suffix[i])
			return false;
	return true;
}

// The directory KeyWarden was read from, opened on its volume.
EFI_STATUS open_own_directory(EFI_HANDLE image, vorn::file_handle *root, vorn::file_handle *dir)
{
	EFI_LOADED_IMAGE *li = nullptr;
	EFI_STATUS status = vorn::handle_protocol(image, &li);
	if (EFI_ERROR(status) || !li)
		return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
	status = vorn::handle_protocol(li->DeviceHandle, &fs);
	if (EFI_ERROR(status) || !fs)
		return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
	status = fs->OpenVolume(fs, root->out());
	if (EFI_ERROR(status)) {
		// After a failed open there is no handle to close, so the wrapper is told to drop whatever
		// the call left in it.
		root->forget();
		return status;
	}
	vorn::pool_ptr<CHAR16> path(li->FilePath ? DevicePathToStr(li->FilePath) : nullptr);
	if (path) {
		// Up to the last separator: the directory ("\" for the root).
		CHAR16 *p = path.get();
		UINTN cut = 0;
		for (UINTN i = 0; p[i]; i++)
			if (p[i] == u'\\' || p[i] == u'/')
				cut = i;
		// "\EFI\BOOT\a.efi" is cut at index 9 to "\EFI\BOOT". A file in the root, "\a.efi", is cut
		// at index 0 to an empty string, which the fallback below turns into "\", as it does a
		// missing path.
		p[cut] = 0;
		// Firmware file paths use the backslash as separator, so forward slashes are converted
		// before Open.
		for (UINTN i = 0; p[i]; i++)
			if (p[i] == u'/')
				p[i] = u'\\';
	}
	CHAR16 root_name[] = {u'\\', 0};
	CHAR16 *name = path && path.get()[0] ? path.get() : root_name;
	status = root->get()->Open(root->get(), dir->out(), name, EFI_FILE_MODE_READ, 0);
	if (EFI_ERROR(status))
		dir->forget();
	return status;
}

// Reads the directory one entry per Read call. The end of the directory comes back as size 0,
// which the minimum-size test turns into the end of the loop; a failed allocation ends it through
// the loop condition. Whatever was collected until then is still offered.
size_t list_choices(EFI_FILE_HANDLE dir, choice (&out)[MAX_CHOICES])
{
	size_t n = 0;
	dir->SetPosition(dir, 0);
	// Grown for an entry with a longer name (the read answers with the size it needs
	// and stays at that entry); a directory entry larger than this ends the list.
	constexpr UINTN LARGEST_ENTRY = 64u << 10;
	UINTN cap = sizeof(EFI_FILE_INFO) + 512;
	vorn::pool_ptr<UINT8> buf(static_cast<UINT8 *>(AllocatePool(cap)));
	while (buf) {
		UINTN size = cap;
		EFI_STATUS status = dir->Read(dir, &size, buf.get());
		// The retry needs a size above the current capacity; otherwise firmware that kept giving
		// the same answer would loop here forever. Any other too-small answer falls through to the
		// error test and ends the list.
		if (status == EFI_BUFFER_TOO_SMALL && size > cap && size <= LARGEST_ENTRY) {
			buf.reset(static_cast<UINT8 *>(AllocatePool(size)));
			cap = size;
			continue;
		}
		if (EFI_ERROR(status) || size < offsetof(EFI_FILE_INFO, FileName) + sizeof(CHAR16))
			break;
		auto *info = reinterpret_cast<EFI_FILE_INFO *>(buf.get());
		if (info->Attribute & EFI_FILE_DIRECTORY || info->FileSize == 0 || info->FileSize > MAX_FILE)
			continue;
		CHAR16 *name = info->FileName;
		// Keeps StrCpy below within the fixed-size name field. A longer name is skipped rather
		// than shortened, since a shortened one could not be opened later.
		if (StrLen(name) >= NAME_CHARS)
			continue;
		bool image = ends_with(name, u".efi");
		if (!image && !ends_with(name, u".cer") && !ends_with(name, u".der") && !ends_with(name, u".crt") &&
		    !ends_with(name, u".pem"))
			continue;
		// Tested only after the filters, so unsuitable files do not use up places; the 33rd
		// suitable file ends the list.
		if (n == MAX_CHOICES)
			break;
		StrCpy(out[n].name, name);
		out[n].image = image;
		n++;
	}
	return n;
}

// Reads a file into a fresh pool buffer. The size is checked again because the file is opened anew
// after the listing, and zero is refused so that prepare can look at the first byte. *size is set
// only on success.
EFI_STATUS read_whole(EFI_FILE_HANDLE dir, const CHAR16 *name, vorn::pool_ptr<UINT8> *out, UINTN *size)
{
	vorn::file_handle f;
	EFI_STATUS status = dir->Open(dir, f.out(), const_cast<CHAR16 *>(name), EFI_FILE_MODE_READ, 0);
	if (EFI_ERROR(status)) {
		f.forget();
		return status;
	}
	vorn::pool_ptr<EFI_FILE_INFO> info(LibFileInfo(f.get()));
	if (!info || info->FileSize == 0 || info->FileSize > MAX_FILE)
		return EFI_BAD_BUFFER_SIZE;
	UINTN len = info->FileSize;
	out->reset(static_cast<UINT8 *>(AllocatePool(len)));
	if (!*out)
		return EFI_OUT_OF_RESOURCES;
	status = f.get()->Read(f.get(), &len, out->get());
	// Read may succeed with fewer bytes than asked for; a short file is an error here, not a
	// smaller result.
	if (EFI_ERROR(status) || len != info->FileSize)
		return EFI_ERROR(status) ? status : EFI_END_OF_FILE;
	*size = len;
	return EFI_SUCCESS;
}

// A PEM certificate's body as DER, in place; false when the text holds none.
bool pem_to_der(UINT8 *data, UINTN *size)
{
	// The "- 1" wherever these markers are measured leaves out the terminating zero, which is not
	// in the file.
	static const char begin[] = "-----BEGIN CERTIFICATE-----";
	static const char end[] = "-----END CERTIFICATE-----";
	UINTN n = *size;
	UINTN at = 0;
	while (at + sizeof(begin) - 1 <= n && std::memcmp(data + at, begin, sizeof(begin) - 1) != 0)
		at++;
	if (at + sizeof(begin) - 1 > n)
		return false;
	at += sizeof(begin) - 1;
	UINTN out = 0;
	UINT32 acc = 0;
	int bits = 0;
	for (; at < n; at++) {
		UINT8 c = data[at];
		// The first dash after the body must start the end marker, otherwise the text is refused.
		// Only on a match is *size set to the decoded length, and an empty body still gives false.
		// Text after the first certificate is ignored.
		if (c == '-')
			return n - at >= sizeof(end) - 1 && std::memcmp(data + at, end, sizeof(end) - 1) == 0 &&
			       (*size = out, out > 0);
		int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
			: c == '+' ? 62 : c == '/' ? 63 : -1;
		if (v < 0)
			continue; // line breaks, padding
		// Each character adds six bits, and a byte is taken out as soon as eight are there. "MI"
		// gives 12 and 8, so acc is 776 with 12 bits, and 776 >> 4 is 0x30, leaving 4 bits for the
		// next byte. Old bits shifted out at the top of acc have already been written.
		acc = (acc << 6) | static_cast<UINT32>(v);
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			data[out++] = static_cast<UINT8>(acc >> bits); // out never passes `at`
		}
	}
	return false;
}

// One signature list of one entry, owned by VORN_LOCK_GUID.
EFI_STATUS one_entry_list(const EFI_GUID &type, const UINT8 *data, UINTN size, vorn::pool_ptr<UINT8> *out,
			  size_t *out_size)
{
	// The list's size field has 32 bits and must also cover the 28-byte header and the 16-byte
	// owner GUID.
	if (size > 0xffffffffu - sizeof(EFI_SIGNATURE_LIST) - sizeof(EFI_GUID))
		return EFI_BAD_BUFFER_SIZE;
	return variable_create_esl_with_one_signature(data, static_cast<UINT32>(size), &type, &VORN_LOCK_GUID, out,
						      out_size);
}

// Builds the list to enrol from the chosen file and shows it; false when the file is
// not what its name says.
bool prepare(const choice &c, UINT8 *data, UINTN size, vorn::pool_ptr<UINT8> *list, size_t *list_size)
{
	if (c.image) {
		image_context ctx;
		UINT8 sha256[SHA256_DIGEST_SIZE];
		// read_header has to run first, since it fills the context that generate_hash works from.
		if (size > 0x7fffffff || EFI_ERROR(read_header(data, static_cast<UINT32>(size), &ctx)) ||
		    EFI_ERROR(generate_hash(reinterpret_cast<char *>(data), static_cast<UINT32>(size), &ctx, sha256, nullptr))) {
			console_print(W(u"%s is not an image this machine can run\n"), c.name);
			return false;
		}
		if (EFI_ERROR(one_entry_list(EFI_CERT_SHA256_GUID, sha256, sizeof(sha256), list, list_size)))
			return false;
		console_print(W(u"Enrol the digest of %s in MokList:\n"), c.name);
	} else {
		// DER certificates begin with 0x30, the SEQUENCE tag; anything else is tried as PEM,
		// whatever the file's extension. pem_to_der rewrites data and size, so the list below is
		// built from the decoded bytes.
		if (data[0] != 0x30 && !pem_to_der(data, &size)) {
			console_print(W(u"%s holds no certificate\n"), c.name);
			return false;
		}
		// The new list goes through check_request_lists before it is shown, so a file that merely
		// starts like a certificate is turned away here.
		if (EFI_ERROR(one_entry_list(EFI_CERT_X509_GUID, data, size, list, list_size)) ||
		    check_request_lists(list->get(), *list_size) != request_fault::none) {
			console_print(W(u"%s: the certificate does not parse\n"), c.name);
			return false;
		}
		console_print(W(u"Enrol this certificate from %s in MokList:\n"), c.name);
	}
	// Wrapped as a request with one filled slot so that show_request can print it. The blob only
	// points into the list, which stays owned by the caller.
	request_blob b = {.present = true, .attributes = REQUEST_ATTRIBUTES, .data = list->get(), .size = *list_size};
	key_request shown{};
	shown.in.slots[REQ_MOK_NEW] = b;
	show_request(shown);
	return true;
}

} // namespace

bool check_stored_password(const stored_key_state &state)
{
	if (!state.view.has_password)
		return true;
	vorn::pool_ptr<UINT8> rec;
	UINTN len = 0;
	// has_password only says that a record was there; the record itself is read here, and failing
	// to read it refuses rather than skips the password.
	if (EFI_ERROR(read_key_variable(REQUEST_PASSWORD_STORE, &rec, &len)))
		return false;
	for (int tries = 0; tries < KEYWARDEN_TRIES; tries++) {
		UINT8 pw[REQUEST_MAX_PASSWORD];
		size_t n = 0;
		password_read r = read_password(W(u"KeyWarden password: "), pw, sizeof(pw), &n);
		if (r == password_read::cancelled)
			return false;
		// An empty or overlong entry uses up a try without being compared. The typed bytes are
		// wiped before the result is acted on, so no path leaves them on the stack.
		bool ok = r == password_read::ok && password_record_matches(rec.get(), len, pw, n);
		SetMem(pw, sizeof(pw), 0);
		if (ok)
			return true;
		console_print(W(u"Wrong password (%d of %d)\n"), tries + 1, KEYWARDEN_TRIES);
	}
	return false;
}

EFI_STATUS offer_enrolment(EFI_HANDLE image)
{
	if (!wait_first_key(W(u"The second stage was refused: press a key to enrol a key for it"))) {
		write_result("timeout", u"No key was pressed");
		return EFI_ABORTED;
	}
	vorn::file_handle root, dir;
	choice choices[MAX_CHOICES];
	size_t n = 0;
	if (!EFI_ERROR(open_own_directory(image, &root, &dir)))
		n = list_choices(dir.get(), choices);
	if (n == 0) {
		console_print(W(u"KeyWarden: no image or certificate file beside the boot loader\n"));
		write_result("skipped", u"Nothing to enrol");
		return EFI_ABORTED;
	}
	console_print(W(u"KeyWarden: enrol the digest of an image, or a certificate:\n"));
	for (size_t i = 0; i < n; i++)
		console_print(W(u"  %d  %s (%s)\n"), static_cast<int>(i + 1), choices[i].name,
			      choices[i].image ? W(u"image digest") : W(u"certificate"));
	INT64 pick = read_number(W(u"Number, or Escape to skip: "));
	// The numbers shown start at 1. Testing for less than 1 first also catches the -1 of Escape,
	// before the cast would turn it into a huge value.
	if (pick < 1 || static_cast<UINT64>(pick) > n) {
		write_result("skipped", u"Nothing chosen");
		return EFI_ABORTED;
	}
	const choice &c = choices[pick - 1];
	vorn::pool_ptr<UINT8> file;
	UINTN size = 0;
	vorn::pool_ptr<UINT8> list;
	size_t list_size = 0;
	if (EFI_ERROR(read_whole(dir.get(), c.name, &file, &size)) || !prepare(c, file.get(), size, &list, &list_size)) {
		write_result("failed", u"The chosen file could not be used");
		usleep(3000000);
		return EFI_ABORTED;
	}
	stored_key_state state;
	// The order matters: the password is asked for only after a yes, and only once the state that
	// says whether one is set has been read.
	if (!ask_yes_no(W(u"Enrol it?")) || EFI_ERROR(read_key_state(&state)) || !check_stored_password(state)) {
		write_result("cancelled", u"Not confirmed at the console");
		return EFI_ABORTED;
	}
	key_request request{};
	// The slot borrows the list's memory, so `list` has to outlive the request.
	request.in.slots[REQ_MOK_NEW] = {.present = true, .attributes = REQUEST_ATTRIBUTES, .data = list.get(),
					 .size = list_size};
	key_change change;
	if (apply_pending(state.view, request, &change) != request_fault::none ||
	    EFI_ERROR(write_key_change(change))) {
		write_result("failed", u"The key state could not be written");
		usleep(3000000);
		return EFI_ABORTED;
	}
	write_result("applied", nullptr);
	console_print(W(u"KeyWarden: enrolled; resetting the machine\n"));
	usleep(1000000);
	RT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
	// Reached only if ResetSystem comes back.
	return EFI_SUCCESS;
}
