// SPDX-License-Identifier: BSD-2-Clause
// Test second stage for the QEMU scenarios. It prints a marker with its load options,
// finds the vorn_lock protocol and then works through a list of words: its load options,
// or, when it was started without any, the text of \vorn-stage2.txt on its volume.
//
//   \PATH          read PATH from the volume and have vorn_lock verify it
//   hash=\PATH     read_header and hash through vorn_lock; prints the SHA-256 digest
//   var=NAME       print a variable under vorn's GUID (gvar=NAME: the global GUID,
//                  svar=NAME: the GUID of the SkuSiPolicy variables' owner)
//   tables         print the GUID of every configuration table
//   mirrors        print every runtime mirror of the machine-owner key state that exists,
//                  continuation pieces of the key lists included: name, attributes, size
//                  and SHA-256 of the data
//   moktable       print the MoK configuration table: its memory type and, per entry, the
//                  name, size and SHA-256 of the data
//   qvi            print QueryVariableInfo's answers for volatile and non-volatile variables
//   sha256=\PATH   print the SHA-256 of a file (the scenarios check the digest code with it)
//   tcglog=\PATH   write the firmware's TCG2 event log (TCG 2.0 format) to PATH
//   pcrs           read PCRs 4, 7 and 14 in every active bank with TPM2_PCR_Read through
//                  the TCG2 protocol's SubmitCommand and print them
//   return=N       return the UEFI error N (decimal) instead of success
//   exit-null      call Exit with a null image handle (the firmware refuses it) and
//                  print the status it returned
//   start=\PATH    LoadImage the file (from a buffer) and StartImage it; prints both statuses
//   load=\PATH     LoadImage the file (from a buffer), print the status and unload it:
//                  under Secure Boot, the firmware's own verdict on its signature
//   retain=A:HEX   set "VornRetainProtocol" under vorn's GUID with attributes A (decimal)
//                  and the bytes HEX
//   dbset=HEX:\PATH write "db" through the firmware's SetVariable with the attributes
//                  HEX (hexadecimal) from the authenticated variable file PATH; prints
//                  the status
//   vset=NAME:HEX:\PATH the same for the variable NAME under vorn's GUID
//   vdel=NAME      delete the variable NAME under vorn's GUID (a volatile mirror vorn
//                  wrote in this boot, say); prints the status
//   ebs            ExitBootServices with a fresh map key; the result goes to the serial
//                  port and the machine powers off (ebs-stale: a stale key first, its
//                  status printed on the console)
#include "sha256.h"
#include "test_image.h"
#include "tpm/tcg_protocols.h"
#include "base/vorn_lock.h"

asm(".section .sbat, \"a\"\n"
    ".ascii \"sbat,1,SBAT Version,sbat,1,-\\n\"\n"
    ".ascii \"vorn-test-stage2,1,vorn tests,vorn-test-stage2,1,-\\n\"\n"
    ".previous\n");

namespace {

constexpr char16_t MARKER[] = u"vorn-test-stage2";
// 77fa9abd-0359-4d32-bd60-28f4e78f784b, under which the SkuSiPolicy pair is stored.
constexpr EFI_GUID SKU_SI_POLICY_OWNER = {0x77fa9abd, 0x0359, 0x4d32, {0xbd, 0x60, 0x28, 0xf4, 0xe7, 0x8f, 0x78, 0x4b}};
constexpr EFI_GUID IMAGE_SECURITY_DATABASE = {0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;
constexpr UINTN LOG_LIMIT = 16 * 1024 * 1024;

// The configuration table in which vorn publishes the key state it imported:
// C451ED2B-9694-45D3-BABA-ED9F8988A389. Spelled out here rather than taken from vorn's
// headers, so that a wrong GUID there shows as a missing table.
constexpr EFI_GUID MOK_TABLE_GUID = {0xc451ed2b, 0x9694, 0x45d3, {0xba, 0xba, 0xed, 0x9f, 0x89, 0x88, 0xa3, 0x89}};
constexpr UINTN MOK_TABLE_NAME = 256;   // zero-padded 8-bit name
constexpr UINTN MOK_TABLE_HEADER = 264; // the name, then the data size as u64 LE
constexpr UINTN MOK_TABLE_LIMIT = 64;   // entries; far more than vorn writes
constexpr UINT64 MOK_DATA_LIMIT = 16 * 1024 * 1024;

// The runtime mirrors vorn writes for the operating system. The key lists may go on in
// numbered continuation variables ("MokListRT1", ...).
struct mirror_name {
	const char16_t *name;
	bool key_list;
};
constexpr mirror_name MIRRORS[] = {
	{u"MokListRT", true},    {u"MokListXRT", true},        {u"MokSBStateRT", false}, {u"MokIgnoreDB", false},
	{u"SbatLevelRT", false}, {u"MokListTrustedRT", false}, {u"MokPolicyRT", false},
};
constexpr UINTN PIECE_LIMIT = 4096;

bool starts_with(const CHAR16 *s, const char16_t *prefix)
{
	for (; *prefix; s++, prefix++)
		if (*s != static_cast<CHAR16>(*prefix))
			return false;
	return true;
}

UINT32 le32(const UINT8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (UINT32(p[3]) << 24); }
UINT16 le16(const UINT8 *p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }

void print_hex(const UINT8 *data, UINTN size)
{
	for (UINTN i = 0; i < size; i++)
		Print(W(u"%02x"), data[i]);
}

// Reads `path` from `device` into a new pool buffer; when that fails, prints the
// "cannot read" line with the status and returns false.
bool read_or_report(EFI_HANDLE device, const CHAR16 *path, UINT8 **data, UINTN *size)
{
	EFI_STATUS status = test_image::read_file(device, path, data, size);
	if (EFI_ERROR(status)) {
		Print(W(u"%s: cannot read %s: %r\n"), W(MARKER), path, status);
		return false;
	}
	return true;
}

void verify_file(EFI_HANDLE device, vorn_lock *lock, const CHAR16 *path)
{
	if (!lock) {
		Print(W(u"%s: verify %s: no vorn_lock\n"), W(MARKER), path);
		return;
	}
	UINT8 *data = nullptr;
	UINTN size = 0;
	if (!read_or_report(device, path, &data, &size))
		return;
	EFI_STATUS status = lock->verify(data, static_cast<UINT32>(size));
	Print(W(u"%s: verify %s: %r\n"), W(MARKER), path, status);
	FreePool(data);
}

// LoadImage of the file, read into a buffer; prints the status. The image's handle, or
// null when there is none.
EFI_HANDLE load_file(EFI_HANDLE image, EFI_HANDLE device, const CHAR16 *path)
{
	UINT8 *data = nullptr;
	UINTN size = 0;
	if (!read_or_report(device, path, &data, &size))
		return nullptr;
	EFI_HANDLE child = nullptr;
	EFI_STATUS status = BS->LoadImage(FALSE, image, nullptr, data, size, &child);
	FreePool(data);
	Print(W(u"%s: LoadImage %s: %r\n"), W(MARKER), path, status);
	return EFI_ERROR(status) ? nullptr : child;
}

void start_file(EFI_HANDLE image, EFI_HANDLE device, const CHAR16 *path)
{
	EFI_HANDLE child = load_file(image, device, path);
	if (!child)
		return;
	EFI_STATUS status = BS->StartImage(child, nullptr, nullptr);
	Print(W(u"%s: StartImage %s: %r\n"), W(MARKER), path, status);
}

UINT8 hex_digit(CHAR16 c)
{
	if (c >= L'0' && c <= L'9')
		return static_cast<UINT8>(c - L'0');
	if (c >= L'a' && c <= L'f')
		return static_cast<UINT8>(c - L'a' + 10);
	return 0;
}

// Writes "VornRetainProtocol" from a setting "ATTRIBUTES:HEXBYTES" (decimal attributes).
void set_retain(const CHAR16 *setting)
{
	UINT32 attributes = 0;
	while (*setting >= L'0' && *setting <= L'9')
		attributes = attributes * 10 + static_cast<UINT32>(*setting++ - L'0');
	if (*setting == L':')
		setting++;
	UINT8 bytes[16];
	UINTN n = 0;
	for (; setting[0] && setting[1] && n < sizeof(bytes); setting += 2)
		bytes[n++] = static_cast<UINT8>(hex_digit(setting[0]) << 4 | hex_digit(setting[1]));
	EFI_GUID guid = VORN_LOCK_GUID;
	EFI_STATUS status = RT->SetVariable(W(u"VornRetainProtocol"), &guid, attributes, n, bytes);
	Print(W(u"%s: retain attributes=%u size=%u: %r\n"), W(MARKER), attributes, static_cast<UINT32>(n), status);
}

void hash_file(EFI_HANDLE device, vorn_lock *lock, const CHAR16 *path)
{
	UINT8 *data = nullptr;
	UINTN size = 0;
	EFI_STATUS status = lock ? test_image::read_file(device, path, &data, &size) : EFI_NOT_FOUND;
	if (EFI_ERROR(status)) {
		Print(W(u"%s: hash %s: %r\n"), W(MARKER), path, status);
		return;
	}
	image_context context{};
	UINT8 sha256[32], sha1[20];
	status = lock->read_header(data, static_cast<UINT32>(size), &context);
	if (!EFI_ERROR(status))
		status = lock->hash(reinterpret_cast<char *>(data), static_cast<int>(size), &context, sha256, sha1);
	if (EFI_ERROR(status)) {
		Print(W(u"%s: hash %s: %r\n"), W(MARKER), path, status);
	} else {
		Print(W(u"%s: hash %s: sections=%u sha256="), W(MARKER), path, context.NumberOfSections);
		print_hex(sha256, sizeof(sha256));
		Print(W(u"\n"));
	}
	FreePool(data);
}

// Reads a variable whole: *data is a new pool buffer (caller frees; null when the
// variable holds nothing).
EFI_STATUS read_variable(const CHAR16 *name, EFI_GUID guid, UINT32 *attributes, UINT8 **data, UINTN *size)
{
	*data = nullptr;
	*size = 0;
	EFI_STATUS status = RT->GetVariable(const_cast<CHAR16 *>(name), &guid, attributes, size, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL)
		return status;
	*data = static_cast<UINT8 *>(AllocatePool(*size));
	if (!*data)
		return EFI_OUT_OF_RESOURCES;
	status = RT->GetVariable(const_cast<CHAR16 *>(name), &guid, attributes, size, *data);
	if (EFI_ERROR(status)) {
		FreePool(*data);
		*data = nullptr;
	}
	return status;
}

void print_variable(const CHAR16 *name, EFI_GUID guid)
{
	UINTN size = 0;
	UINT32 attributes = 0;
	UINT8 *data = nullptr;
	EFI_STATUS status = read_variable(name, guid, &attributes, &data, &size);
	if (EFI_ERROR(status)) {
		Print(W(u"%s: var %s: %r\n"), W(MARKER), name, status);
	} else {
		Print(W(u"%s: var %s: attributes=0x%x size=%u data="), W(MARKER), name, attributes, size);
		print_hex(data, size < 64 ? size : 64);
		Print(W(u"\n"));
	}
	if (data)
		FreePool(data);
}

void print_sha256(const void *data, UINTN size)
{
	UINT8 digest[SHA256_DIGEST_SIZE];
	test_image::sha256(data, size, digest);
	print_hex(digest, sizeof(digest));
}

UINT64 le64(const UINT8 *p) { return le32(p) | (UINT64(le32(p + 4)) << 32); }

// One runtime mirror under vorn's GUID; false when it cannot be read (not found).
bool print_mirror(const CHAR16 *name)
{
	UINTN size = 0;
	UINT32 attributes = 0;
	UINT8 *data = nullptr;
	EFI_STATUS status = read_variable(name, VORN_LOCK_GUID, &attributes, &data, &size);
	if (EFI_ERROR(status)) {
		Print(W(u"%s: mirror %s: %r\n"), W(MARKER), name, status);
		return false;
	}
	Print(W(u"%s: mirror %s: attributes=0x%x size=%lu sha256="), W(MARKER), name, attributes,
	      static_cast<UINT64>(size));
	print_sha256(data, data ? size : 0);
	Print(W(u"\n"));
	if (data)
		FreePool(data);
	return true;
}

void print_mirrors()
{
	for (const mirror_name &m : MIRRORS) {
		if (!print_mirror(W(m.name)) || !m.key_list)
			continue;
		for (UINTN i = 1; i < PIECE_LIMIT; i++) {
			CHAR16 *piece = PoolPrint(W(u"%s%lu"), W(m.name), static_cast<UINT64>(i));
			if (!piece) {
				Print(W(u"%s: out of memory\n"), W(MARKER));
				return;
			}
			bool found = print_mirror(piece);
			FreePool(piece);
			if (!found)
				break;
		}
	}
}

// The memory type of the firmware's memory-map descriptor that holds `address`, or
// ~0 when no descriptor does.
UINT32 memory_type_of(EFI_PHYSICAL_ADDRESS address)
{
	UINTN entries = 0, key = 0, descriptor_size = 0;
	UINT32 version = 0;
	EFI_MEMORY_DESCRIPTOR *map = LibMemoryMap(&entries, &key, &descriptor_size, &version);
	if (!map)
		return ~0u;
	UINT32 type = ~0u;
	for (UINTN i = 0; i < entries; i++) {
		const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<const UINT8 *>(map) +
										i * descriptor_size);
		if (address >= d->PhysicalStart && address - d->PhysicalStart < d->NumberOfPages * EFI_PAGE_SIZE)
			type = d->Type;
	}
	FreePool(map);
	return type;
}

// Walks the MoK configuration table: entries of a 256-byte zero-padded name, a u64 LE
// size and the data, closed by a header of 264 zero bytes.
void print_mok_table()
{
	const UINT8 *table = nullptr;
	for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
		if (CompareGuid(&ST->ConfigurationTable[i].VendorGuid, const_cast<EFI_GUID *>(&MOK_TABLE_GUID)) == 0)
			table = static_cast<const UINT8 *>(ST->ConfigurationTable[i].VendorTable);
	if (!table) {
		Print(W(u"%s: moktable: not found\n"), W(MARKER));
		return;
	}
	auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(table);
	Print(W(u"%s: moktable: memory type=%u page offset=%lu\n"), W(MARKER), memory_type_of(address),
	      static_cast<UINT64>(address % EFI_PAGE_SIZE));
	const UINT8 *p = table;
	for (UINTN n = 0; n < MOK_TABLE_LIMIT; n++) {
		UINT64 size = le64(p + MOK_TABLE_NAME);
		if (p[0] == 0) {
			bool zero = true;
			for (UINTN i = 0; i < MOK_TABLE_HEADER; i++)
				zero = zero && p[i] == 0;
			if (zero)
				Print(W(u"%s: moktable: end after %lu entries, %lu bytes\n"), W(MARKER),
				      static_cast<UINT64>(n), static_cast<UINT64>(p + MOK_TABLE_HEADER - table));
			else
				Print(W(u"%s: moktable: header %lu has no name but is not zero\n"), W(MARKER),
				      static_cast<UINT64>(n));
			return;
		}
		// The name ends within the 256 bytes and zeros fill the rest.
		UINTN length = 0;
		while (length < MOK_TABLE_NAME && p[length])
			length++;
		bool padded = length < MOK_TABLE_NAME;
		for (UINTN i = length; i < MOK_TABLE_NAME; i++)
			padded = padded && p[i] == 0;
		if (!padded) {
			Print(W(u"%s: moktable: name of entry %lu is not zero-padded\n"), W(MARKER),
			      static_cast<UINT64>(n));
			return;
		}
		if (size > MOK_DATA_LIMIT) {
			Print(W(u"%s: moktable %a: implausible size %lu\n"), W(MARKER), p, size);
			return;
		}
		Print(W(u"%s: moktable %a: size=%lu sha256="), W(MARKER), p, size);
		print_sha256(p + MOK_TABLE_HEADER, size);
		Print(W(u"\n"));
		p += MOK_TABLE_HEADER + size;
	}
	Print(W(u"%s: moktable: more than %lu entries\n"), W(MARKER), static_cast<UINT64>(MOK_TABLE_LIMIT));
}

void print_variable_info()
{
	Print(W(u"%s: runtime services revision=0x%x\n"), W(MARKER), RT->Hdr.Revision);
	constexpr UINT32 runtime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
	const UINT32 queries[] = {runtime, EFI_VARIABLE_NON_VOLATILE | runtime};
	for (UINT32 attributes : queries) {
		UINT64 storage = 0, remaining = 0, largest = 0;
		EFI_STATUS status = RT->QueryVariableInfo(attributes, &storage, &remaining, &largest);
		Print(W(u"%s: qvi 0x%x: max_storage=0x%lx remaining=0x%lx max_variable=0x%lx: %r\n"), W(MARKER),
		      attributes, storage, remaining, largest, status);
	}
}

// Writes "db" through the firmware's SetVariable from a setting "HEX:\\PATH": the
// attributes in hexadecimal, then the authenticated variable file (its
// EFI_VARIABLE_AUTHENTICATION_2 and the signature lists), as a key-management tool does.
// Writes `name` under `guid` through the firmware's SetVariable from "HEX:\PATH": the
// attributes in hexadecimal, then the file holding the authenticated variable data.
void write_authenticated(EFI_HANDLE device, const CHAR16 *name, EFI_GUID guid, const CHAR16 *setting)
{
	UINT32 attributes = 0;
	for (; *setting && *setting != L':'; setting++)
		attributes = attributes << 4 | hex_digit(*setting);
	if (*setting == L':')
		setting++;
	UINT8 *data = nullptr;
	UINTN size = 0;
	if (!read_or_report(device, setting, &data, &size))
		return;
	EFI_STATUS status = RT->SetVariable(const_cast<CHAR16 *>(name), &guid, attributes, size, data);
	FreePool(data);
	Print(W(u"%s: %s write 0x%x from %s: %r\n"), W(MARKER), name, attributes, setting, status);
}

void delete_vorn_variable(const CHAR16 *name)
{
	EFI_GUID guid = VORN_LOCK_GUID;
	EFI_STATUS status = RT->SetVariable(const_cast<CHAR16 *>(name), &guid, 0, 0, nullptr);
	Print(W(u"%s: %s delete: %r\n"), W(MARKER), name, status);
}

// "NAME:HEX:\PATH": the variable NAME under vorn's GUID, as the running system may
// write one of its own (signed with a key of its own when time-authenticated).
void write_vorn_variable(EFI_HANDLE device, CHAR16 *setting)
{
	CHAR16 *rest = setting;
	while (*rest && *rest != L':')
		rest++;
	if (*rest)
		*rest++ = 0;
	write_authenticated(device, setting, VORN_LOCK_GUID, rest);
}

void print_file_sha256(EFI_HANDLE device, const CHAR16 *path)
{
	UINT8 *data = nullptr;
	UINTN size = 0;
	EFI_STATUS status = test_image::read_file(device, path, &data, &size);
	if (EFI_ERROR(status)) {
		Print(W(u"%s: sha256 %s: %r\n"), W(MARKER), path, status);
		return;
	}
	Print(W(u"%s: sha256 %s: size=%lu sha256="), W(MARKER), path, static_cast<UINT64>(size));
	print_sha256(data, size);
	Print(W(u"\n"));
	FreePool(data);
}

void print_tables()
{
	for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
		Print(W(u"%s: config table %g\n"), W(MARKER), &ST->ConfigurationTable[i].VendorGuid);
}

// Bytes from the start of the TCG 2.0 log to the end of its last entry. The first entry
// is a TCG 1.2 record whose data (the log-format identifier event) lists the digest size of every
// algorithm that the later TCG_PCR_EVENT2 records carry. 0 if the log looks wrong.
UINTN log_size(const UINT8 *log, const UINT8 *last)
{
	const UINTN head = 32; // PCRIndex, EventType, SHA-1 digest, EventSize
	UINTN first_size = head + le32(log + 28);
	if (last == log)
		return first_size;
	const UINT8 *id_event = log + head;
	UINT32 algorithms = le32(id_event + 24);
	if (algorithms == 0 || algorithms > 16)
		return 0;
	const UINT8 *p = last + 8;
	UINT32 count = le32(p);
	p += 4;
	for (UINT32 i = 0; i < count; i++) {
		UINT16 alg = le16(p);
		UINT16 digest_size = 0;
		for (UINT32 a = 0; a < algorithms; a++)
			if (le16(id_event + 28 + 4 * a) == alg)
				digest_size = le16(id_event + 30 + 4 * a);
		if (digest_size == 0)
			return 0;
		p += 2 + digest_size;
	}
	p += 4 + le32(p);
	UINTN size = static_cast<UINTN>(p - log);
	return size > LOG_LIMIT ? 0 : size;
}

void write_tcg_log(EFI_HANDLE device, const CHAR16 *path)
{
	EFI_GUID guid = EFI_TCG2_PROTOCOL_GUID;
	EFI_TCG2_PROTOCOL *tcg2 = nullptr;
	EFI_STATUS status = BS->LocateProtocol(&guid, nullptr, reinterpret_cast<void **>(&tcg2));
	if (EFI_ERROR(status)) {
		Print(W(u"%s: no TCG2 protocol: %r\n"), W(MARKER), status);
		return;
	}
	EFI_PHYSICAL_ADDRESS location = 0, last = 0;
	BOOLEAN truncated = FALSE;
	status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
	if (EFI_ERROR(status) || location == 0 || last < location) {
		Print(W(u"%s: no TCG2 event log: %r\n"), W(MARKER), status);
		return;
	}
	const auto *log = reinterpret_cast<const UINT8 *>(location);
	UINTN size = log_size(log, reinterpret_cast<const UINT8 *>(last));
	if (size == 0) {
		Print(W(u"%s: TCG2 event log is malformed\n"), W(MARKER));
		return;
	}
	status = test_image::write_file(device, path, log, size);
	Print(W(u"%s: tcg2 event log: %u bytes%s to %s: %r\n"), W(MARKER), size,
	      truncated ? W(u" (truncated)") : W(u""), path, status);
}

UINT32 be32(const UINT8 *p) { return (UINT32(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
UINT16 be16(const UINT8 *p) { return static_cast<UINT16>((p[0] << 8) | p[1]); }

// Reads PCRs 4, 7 and 14 of one bank: TPM2_PCR_Read (TPM_ST_NO_SESSIONS, TPM_CC_PCR_Read)
// with one PCR selection of three bytes, answered by the update counter, the selection
// read and one TPM2B_DIGEST per PCR in ascending order.
void print_pcr_bank(EFI_TCG2_PROTOCOL *tcg2, UINT16 algorithm, const char16_t *name)
{
	constexpr UINT32 PCRS[] = {4, 7, 14};
	UINT8 command[20] = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e, 0, 0, 0, 1,
			     static_cast<UINT8>(algorithm >> 8), static_cast<UINT8>(algorithm), 3, 0, 0, 0};
	for (UINT32 pcr : PCRS)
		command[17 + pcr / 8] |= static_cast<UINT8>(1u << (pcr % 8));
	UINT8 response[512] = {};
	EFI_STATUS status = tcg2->SubmitCommand(tcg2, sizeof command, command, sizeof response, response);
	const UINT32 size = be32(response + 2), code = be32(response + 6);
	if (EFI_ERROR(status) || code != 0 || size > sizeof response || size < 24) {
		Print(W(u"%s: pcr %s: PCR_Read: %r, response code 0x%x\n"), W(MARKER), W(name), status, code);
		return;
	}
	// Header (10), update counter (4), selection count (4) and its selections.
	UINTN at = 14;
	const UINT32 selections = be32(response + at);
	at += 4;
	for (UINT32 i = 0; i < selections && at + 3 <= size; i++)
		at += 3 + response[at + 2];
	if (at + 4 > size || be32(response + at) != 3) {
		Print(W(u"%s: pcr %s: not 3 digests\n"), W(MARKER), W(name));
		return;
	}
	at += 4;
	for (UINT32 pcr : PCRS) {
		const UINT16 n = at + 2 <= size ? be16(response + at) : 0;
		if (n == 0 || at + 2 + n > size) {
			Print(W(u"%s: pcr %s: digest of PCR %u cut short\n"), W(MARKER), W(name), pcr);
			return;
		}
		Print(W(u"%s: pcr %s %u: "), W(MARKER), W(name), pcr);
		print_hex(response + at + 2, n);
		Print(W(u"\n"));
		at += 2 + n;
	}
}

void print_pcrs()
{
	EFI_GUID guid = EFI_TCG2_PROTOCOL_GUID;
	EFI_TCG2_PROTOCOL *tcg2 = nullptr;
	EFI_STATUS status = BS->LocateProtocol(&guid, nullptr, reinterpret_cast<void **>(&tcg2));
	UINT32 active = 0;
	if (!EFI_ERROR(status))
		status = tcg2->GetActivePcrBanks(tcg2, &active);
	if (EFI_ERROR(status)) {
		Print(W(u"%s: pcrs: %r\n"), W(MARKER), status);
		return;
	}
	// EFI_TCG2_BOOT_HASH_ALG_* bits and the TPM algorithm identifiers.
	struct Bank {
		UINT32 bit;
		UINT16 algorithm;
		const char16_t *name;
	};
	constexpr Bank BANKS[] = {{0x1, 0x0004, u"sha1"},
				  {0x2, 0x000b, u"sha256"},
				  {0x4, 0x000c, u"sha384"},
				  {0x8, 0x000d, u"sha512"},
				  {0x10, 0x0012, u"sm3_256"}};
	for (const Bank &b : BANKS)
		if (active & b.bit)
			print_pcr_bank(tcg2, b.algorithm, b.name);
	Print(W(u"%s: pcrs: done\n"), W(MARKER));
}

// The word list: the load options as text, or the script file when there are none.
CHAR16 *word_list(EFI_LOADED_IMAGE *li)
{
	if (li->LoadOptions && li->LoadOptionsSize >= 2) {
		UINTN units = li->LoadOptionsSize / 2;
		auto *words = static_cast<CHAR16 *>(AllocatePool((units + 1) * sizeof(CHAR16)));
		if (words) {
			CopyMem(words, li->LoadOptions, units * sizeof(CHAR16));
			words[units] = 0;
			for (UINTN i = 0; i < units; i++)
				if (words[i] == 0)
					words[i] = L' ';
		}
		return words;
	}
	UINT8 *script = nullptr;
	UINTN size = 0;
	EFI_STATUS status = test_image::read_file(li->DeviceHandle, W(u"\\vorn-stage2.txt"), &script, &size);
	if (EFI_ERROR(status)) {
		Print(W(u"%s: no script: %r\n"), W(MARKER), status);
		return nullptr;
	}
	auto *words = static_cast<CHAR16 *>(AllocatePool((size + 1) * sizeof(CHAR16)));
	if (words) {
		for (UINTN i = 0; i < size; i++)
			words[i] = (script[i] == '\n' || script[i] == '\r' || script[i] == '\t') ? L' ' : script[i];
		words[size] = 0;
		Print(W(u"%s: script=<%s>\n"), W(MARKER), words);
	}
	FreePool(script);
	return words;
}

} // namespace

// gnu-efi's crt0 calls efi_main after self-relocation in the System V convention.
VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systab)
{
	InitializeLib(image, systab);
	EFI_LOADED_IMAGE *li = test_image::loaded_image(image);
	if (!li)
		return EFI_LOAD_ERROR;
	test_image::print_options(MARKER, li);
	CHAR16 *path = li->FilePath ? DevicePathToStr(li->FilePath) : nullptr;
	Print(W(u"%s: file path=%s\n"), W(MARKER), path ? path : W(u"(none)"));
	if (path)
		FreePool(path);

	EFI_GUID lock_guid = VORN_LOCK_GUID;
	vorn_lock *lock = nullptr;
	EFI_STATUS status = BS->LocateProtocol(&lock_guid, nullptr, reinterpret_cast<void **>(&lock));
	if (EFI_ERROR(status)) {
		lock = nullptr;
		Print(W(u"%s: vorn_lock not found: %r\n"), W(MARKER), status);
	} else {
		Print(W(u"%s: vorn_lock found\n"), W(MARKER));
	}

	EFI_STATUS result = EFI_SUCCESS;
	CHAR16 *words = word_list(li);
	for (CHAR16 *p = words; p && *p;) {
		while (*p == L' ')
			p++;
		CHAR16 *word = p;
		while (*p && *p != L' ')
			p++;
		if (*p)
			*p++ = 0;
		if (!*word)
			continue;
		if (word[0] == L'\\')
			verify_file(li->DeviceHandle, lock, word);
		else if (starts_with(word, u"hash="))
			hash_file(li->DeviceHandle, lock, word + 5);
		else if (starts_with(word, u"var="))
			print_variable(word + 4, VORN_LOCK_GUID);
		else if (starts_with(word, u"gvar="))
			print_variable(word + 5, EFI_GLOBAL_VARIABLE);
		else if (starts_with(word, u"svar="))
			print_variable(word + 5, SKU_SI_POLICY_OWNER);
		else if (starts_with(word, u"tables"))
			print_tables();
		else if (starts_with(word, u"mirrors"))
			print_mirrors();
		else if (starts_with(word, u"moktable"))
			print_mok_table();
		else if (starts_with(word, u"qvi"))
			print_variable_info();
		else if (starts_with(word, u"sha256="))
			print_file_sha256(li->DeviceHandle, word + 7);
		else if (starts_with(word, u"pcrs"))
			print_pcrs();
		else if (starts_with(word, u"tcglog="))
			write_tcg_log(li->DeviceHandle, word + 7);
		else if (starts_with(word, u"exit-null"))
			Print(W(u"%s: Exit(NULL): %r\n"), W(MARKER), BS->Exit(nullptr, EFI_ABORTED, 0, nullptr));
		else if (starts_with(word, u"return="))
			result = EFIERR(Atoi(word + 7));
		else if (starts_with(word, u"start="))
			start_file(image, li->DeviceHandle, word + 6);
		else if (starts_with(word, u"load=")) {
			if (EFI_HANDLE child = load_file(image, li->DeviceHandle, word + 5))
				BS->UnloadImage(child);
		} else if (starts_with(word, u"retain="))
			set_retain(word + 7);
		else if (starts_with(word, u"dbset="))
			write_authenticated(li->DeviceHandle, W(u"db"), IMAGE_SECURITY_DATABASE, word + 6);
		else if (starts_with(word, u"vset="))
			write_vorn_variable(li->DeviceHandle, word + 5);
		else if (starts_with(word, u"vdel="))
			delete_vorn_variable(word + 5);
		else if (starts_with(word, u"ebs-stale")) {
			Print(W(u"%s: ExitBootServices with a stale key: %r\n"), W(MARKER),
			      test_image::exit_boot_services(image, 1));
			test_image::report_after_exit_and_power_off("vorn-test-stage2",
								    test_image::exit_boot_services(image, 0));
		} else if (starts_with(word, u"ebs"))
			test_image::report_after_exit_and_power_off("vorn-test-stage2",
								    test_image::exit_boot_services(image, 0));
		else
			Print(W(u"%s: unknown word %s\n"), W(MARKER), word);
	}
	if (words)
		FreePool(words);
	Print(W(u"%s: returning %r\n"), W(MARKER), result);
	return result;
}
