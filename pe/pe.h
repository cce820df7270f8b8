// SPDX-License-Identifier: BSD-2-Clause
// PE32+ images held as file buffers: header validation into an image context, the one
// bounds-tested offset-to-address conversion, the per-section check shared by the
// digest and the loader, and the Authenticode digest (SHA-256 and SHA-1 in one pass).
// Nothing here modifies the file buffer or allocates anything the caller must free.
#pragma once

#include "base/digests.h"
#include "base/efi.h"
#include "base/image_context.h"

#include <cstddef>

// ---- PE/COFF wire layout (field names of the PE/COFF specification) -----------------

inline constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D; // "MZ"
inline constexpr UINT16 EFI_IMAGE_NT_SIGNATURE = 0x4550;  // "PE", first two bytes only
// The Machine value read_header accepts: in the image, the one of its own build
// (VORN_ARCH_MACHINE, base/arch.h). The host build serves the checks of both builds
// (the tools check the image they are given, the unit tests both rules), so there it
// is chosen at run time with set_image_machine, the host's own by default.
#ifdef VORN_IMAGE
constexpr UINT16 image_machine() { return VORN_ARCH_MACHINE; }
#else
UINT16 image_machine();
void set_image_machine(UINT16 machine);
#endif
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
inline constexpr UINT16 EFI_IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
inline constexpr UINT32 EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;

// The records below are the file's layout, byte for byte. A file buffer may place
// them at any address: they are read with vorn::load_record (base/safe_math.h), which
// copies them out after a bounds test, never through a cast pointer.

// The legacy header; only e_magic and e_lfanew (the PE header's file offset) matter.
struct EFI_IMAGE_DOS_HEADER {
	UINT16 e_magic;
	UINT16 e_cblp;
	UINT16 e_cp;
	UINT16 e_crlc;
	UINT16 e_cparhdr;
	UINT16 e_minalloc;
	UINT16 e_maxalloc;
	UINT16 e_ss;
	UINT16 e_sp;
	UINT16 e_csum;
	UINT16 e_ip;
	UINT16 e_cs;
	UINT16 e_lfarlc;
	UINT16 e_ovno;
	UINT16 e_res[4];
	UINT16 e_oemid;
	UINT16 e_oeminfo;
	UINT16 e_res2[10];
	UINT32 e_lfanew;
};
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_magic) == 0);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_cblp) == 2);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_cp) == 4);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_crlc) == 6);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_cparhdr) == 8);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_minalloc) == 10);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_maxalloc) == 12);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_ss) == 14);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_sp) == 16);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_csum) == 18);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_ip) == 20);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_cs) == 22);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_lfarlc) == 24);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_ovno) == 26);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_res) == 28);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_oemid) == 36);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_oeminfo) == 38);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_res2) == 40);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 60);

// The COFF file header, after the 4-byte "PE\0\0" signature.
struct EFI_IMAGE_FILE_HEADER {
	UINT16 Machine;
	UINT16 NumberOfSections;
	UINT32 TimeDateStamp;
	UINT32 PointerToSymbolTable;
	UINT32 NumberOfSymbols;
	UINT16 SizeOfOptionalHeader;
	UINT16 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, Machine) == 0);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections) == 2);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, TimeDateStamp) == 4);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, PointerToSymbolTable) == 8);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSymbols) == 12);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, Characteristics) == 18);

struct EFI_IMAGE_DATA_DIRECTORY {
	UINT32 VirtualAddress;
	UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);
static_assert(offsetof(EFI_IMAGE_DATA_DIRECTORY, VirtualAddress) == 0);
static_assert(offsetof(EFI_IMAGE_DATA_DIRECTORY, Size) == 4);

// The PE32+ optional header with all 16 directory entries; the file's own may be
// shorter (NumberOfRvaAndSizes entries).
struct EFI_IMAGE_OPTIONAL_HEADER64 {
	UINT16 Magic;
	UINT8 MajorLinkerVersion;
	UINT8 MinorLinkerVersion;
	UINT32 SizeOfCode;
	UINT32 SizeOfInitializedData;
	UINT32 SizeOfUninitializedData;
	UINT32 AddressOfEntryPoint;
	UINT32 BaseOfCode;
	UINT64 ImageBase;
	UINT32 SectionAlignment;
	UINT32 FileAlignment;
	UINT16 MajorOperatingSystemVersion;
	UINT16 MinorOperatingSystemVersion;
	UINT16 MajorImageVersion;
	UINT16 MinorImageVersion;
	UINT16 MajorSubsystemVersion;
	UINT16 MinorSubsystemVersion;
	UINT32 Win32VersionValue;
	UINT32 SizeOfImage;
	UINT32 SizeOfHeaders;
	UINT32 CheckSum;
	UINT16 Subsystem;
	UINT16 DllCharacteristics;
	UINT64 SizeOfStackReserve;
	UINT64 SizeOfStackCommit;
	UINT64 SizeOfHeapReserve;
	UINT64 SizeOfHeapCommit;
	UINT32 LoaderFlags;
	UINT32 NumberOfRvaAndSizes;
	EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Magic) == 0);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MajorLinkerVersion) == 2);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MinorLinkerVersion) == 3);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfCode) == 4);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfInitializedData) == 8);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfUninitializedData) == 12);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint) == 16);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, BaseOfCode) == 20);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, FileAlignment) == 36);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MajorOperatingSystemVersion) == 40);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MinorOperatingSystemVersion) == 42);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MajorImageVersion) == 44);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MinorImageVersion) == 46);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MajorSubsystemVersion) == 48);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, MinorSubsystemVersion) == 50);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Win32VersionValue) == 52);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum) == 64);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DllCharacteristics) == 70);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfStackReserve) == 72);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfStackCommit) == 80);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeapReserve) == 88);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeapCommit) == 96);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, LoaderFlags) == 104);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);

// The PE header: signature, file header, optional header. The signature's first two
// bytes are "PE"; only those are tested.
struct EFI_IMAGE_NT_HEADERS64 {
	UINT32 Signature;
	EFI_IMAGE_FILE_HEADER FileHeader;
	EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, Signature) == 0);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader) == 4);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader) == 24);

// Signature, file header and a PE32 (224-byte) optional header: the least a file must
// hold after its PE header's offset before the optional header's Magic is looked at.
inline constexpr UINT32 EFI_IMAGE_PE32_HEADERS_SIZE = 248;

// One section header.
struct EFI_IMAGE_SECTION_HEADER {
	UINT8 Name[8];
	UINT32 VirtualSize;
	UINT32 VirtualAddress;
	UINT32 SizeOfRawData;
	UINT32 PointerToRawData;
	UINT32 PointerToRelocations;
	UINT32 PointerToLinenumbers;
	UINT16 NumberOfRelocations;
	UINT16 NumberOfLinenumbers;
	UINT32 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, Name) == 0);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRelocations) == 24);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, PointerToLinenumbers) == 28);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, NumberOfRelocations) == 32);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, NumberOfLinenumbers) == 34);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36);

inline constexpr UINT32 EFI_IMAGE_SIZEOF_SECTION_HEADER = sizeof(EFI_IMAGE_SECTION_HEADER);

// The head of one block of base relocations: the page's RVA and the block's size,
// head included. 16-bit entries (type in the top four bits, page offset below) follow.
struct EFI_IMAGE_BASE_RELOCATION {
	UINT32 VirtualAddress;
	UINT32 SizeOfBlock;
};
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);
static_assert(offsetof(EFI_IMAGE_BASE_RELOCATION, VirtualAddress) == 0);
static_assert(offsetof(EFI_IMAGE_BASE_RELOCATION, SizeOfBlock) == 4);

// File offsets of PE header fields the digest and the context refer to by address.
inline constexpr UINT32 EFI_IMAGE_OPTIONAL_HEADER_OFFSET = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader);
inline constexpr UINT32 EFI_IMAGE_CHECKSUM_OFFSET =
	EFI_IMAGE_OPTIONAL_HEADER_OFFSET + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum);
inline constexpr UINT32 EFI_IMAGE_DATA_DIRECTORY_OFFSET =
	EFI_IMAGE_OPTIONAL_HEADER_OFFSET + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);

// Section header `index` of the table the context describes (NumberOfSections headers
// from SectionHeaders, which read_header or the digest checked lie in the file);
// false, and *out untouched, past the table.
bool load_section_header(const image_context &context, UINTN index, EFI_IMAGE_SECTION_HEADER *out);

// The security directory (place and size of the attribute certificate table) of the
// file buffer `data` (datasize bytes) that read_header put into `context`: entry 4
// when the image has five directories or more; an empty record when it has fewer,
// since the bytes where entry 4 would be then belong to the section table. False
// (and *out untouched) when the entry does not lie inside the buffer.
bool load_security_directory(const image_context &context, const void *data, UINT64 datasize,
			     EFI_IMAGE_DATA_DIRECTORY *out);

// ---- Operations ---------------------------------------------------------------------------

// image + offset when offset < size and the sum does not wrap; otherwise null. Tests
// only the first byte: a caller that needs a range tests its last byte too.
void *ImageAddress(void *image, UINT64 size, UINT64 offset);

// What an image is held to beyond the format, as the caller's policy decides it. The
// default asks nothing more.
struct pe_rules {
	// The image must declare NX compatibility, no loaded section may be both writable
	// and executable, and a refused page protection fails the load.
	bool require_nx = false;
};

// Checks that `data` (datasize bytes) is an x86-64 PE32+ image this system will load
// under `rules` and fills `context`, whose fields then point into `data`.
// EFI_UNSUPPORTED for every refusal except a malformed security directory
// (EFI_INVALID_PARAMETER). Each refusal is reported (console unless the error log is
// quiet, always the error log). On failure the context may be partly filled and must
// not be used; its Reserved field is never written.
EFI_STATUS read_header(void *data, UINT32 datasize, image_context *context, const pe_rules &rules = {});

// Checks section `section_num` (its header is read from context->SectionHeaders)
// against the image context and gives its start inside `image` (an image of
// context->SizeOfImage bytes: the loaded image, or the file buffer for the digest)
// and a copy of its header. EFI_NOT_FOUND, unreported, past the last section;
// EFI_UNSUPPORTED, reported, for a header that fails the check.
EFI_STATUS get_section_vma(UINTN section_num, char *image, image_context *context, char **basep,
			   EFI_IMAGE_SECTION_HEADER *section);

// The digests of an unsigned image taken over the whole file, bytes after the last
// section's data included, as the firmware and the usual signing tools compute them.
// Filled (present TRUE) only when the image has no certificate table and such bytes,
// that is when they differ from the digests above.
struct tail_digests {
	BOOLEAN present;
	UINT8 sha256hash[SHA256_DIGEST_SIZE];
	UINT8 sha1hash[SHA1_DIGEST_SIZE];
};

// The Authenticode digests of the file buffer `data`, after read_header filled
// `context`: SHA-256 into sha256hash (32 bytes) and SHA-1 into sha1hash (20 bytes),
// both computed in one pass over the file. The digest buffers are meaningful only on
// success. May set context->NumberOfSections and SectionHeaders when either is empty.
// EFI_INVALID_PARAMETER for a malformed image, EFI_OUT_OF_RESOURCES when memory or a
// digest step fails, a section check's status when a section header is refused.
// With `tail`, the same pass also gives the digests with the trailing bytes there
// (tail->present FALSE when there are none, and on failure).
// A null sha1hash leaves SHA-1 out of the pass (tail->sha1hash is then not written),
// unless debug output is on, which prints both digests.
EFI_STATUS generate_hash(char *data, UINT32 datasize, image_context *context, UINT8 *sha256hash, UINT8 *sha1hash,
			 tail_digests *tail = nullptr);
