// PE32+ images held as file buffers: header validation into an image context, the one
// bounds-tested offset-to-address conversion, the per-section check shared by the
// digest and the loader, and the Authenticode digest (SHA-256 and SHA-1 in one pass).
// Nothing here modifies the file buffer or allocates anything the caller must free.
#pragma once

#include "base/efi.h"
#include "base/image_context.h"

#include <cstddef>

// ---- PE/COFF wire layout (field names of the PE/COFF specification) -----------------

inline constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D; // "MZ"
inline constexpr UINT16 EFI_IMAGE_NT_SIGNATURE = 0x4550;  // "PE", first two bytes only
// EFI_IMAGE_MACHINE_X64 (0x8664) comes from gnu-efi.
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
inline constexpr UINT16 EFI_IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
inline constexpr UINT32 EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;

// Offsets inside the legacy header, the PE header and the PE32+ optional header.
namespace pe_offsets {
inline constexpr UINT32 DOS_HEADER_SIZE = 64;
inline constexpr UINT32 E_LFANEW = 0x3C;
// From the PE header ("PE\0\0" signature, then the file header).
inline constexpr UINT32 MACHINE = 4;
inline constexpr UINT32 NUMBER_OF_SECTIONS = 6;
inline constexpr UINT32 SIZE_OF_OPTIONAL_HEADER = 20;
inline constexpr UINT32 CHARACTERISTICS = 22;
inline constexpr UINT32 OPTIONAL_HEADER = 24;
// From the optional header.
inline constexpr UINT32 MAGIC = 0;
inline constexpr UINT32 ADDRESS_OF_ENTRY_POINT = 16;
inline constexpr UINT32 IMAGE_BASE = 24;
inline constexpr UINT32 SECTION_ALIGNMENT = 32;
inline constexpr UINT32 FILE_ALIGNMENT = 36;
inline constexpr UINT32 SIZE_OF_IMAGE = 56;
inline constexpr UINT32 SIZE_OF_HEADERS = 60;
inline constexpr UINT32 CHECKSUM = 64;
inline constexpr UINT32 DLL_CHARACTERISTICS = 70;
inline constexpr UINT32 NUMBER_OF_RVA_AND_SIZES = 108;
inline constexpr UINT32 DATA_DIRECTORY = 112;
// Signature, file header and a PE32 (224-byte) or PE32+ (240-byte) optional header.
inline constexpr UINT32 PE32_HEADERS_SIZE = 248;
inline constexpr UINT32 PE32PLUS_HEADERS_SIZE = 264;
} // namespace pe_offsets

struct EFI_IMAGE_DATA_DIRECTORY {
	UINT32 VirtualAddress;
	UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

// One section header. In a file buffer the table may be unaligned: read it with
// load_section_header, never through a cast pointer.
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
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36);

inline constexpr UINT32 EFI_IMAGE_SIZEOF_SECTION_HEADER = sizeof(EFI_IMAGE_SECTION_HEADER);

// Copies the 40 bytes at `p` (any alignment) into a section header record.
EFI_IMAGE_SECTION_HEADER load_section_header(const void *p);
// Reads a data directory entry (any alignment).
EFI_IMAGE_DATA_DIRECTORY load_data_directory(const void *p);

// ---- Operations ---------------------------------------------------------------------------

// image + offset when offset < size and the sum does not wrap; otherwise null. Tests
// only the first byte: a caller that needs a range tests its last byte too.
void *ImageAddress(void *image, UINT64 size, UINT64 offset);

// Checks that `data` (datasize bytes) is an x86-64 PE32+ image this system will load
// and fills `context`, whose fields then point into `data`. EFI_UNSUPPORTED for every
// refusal except a malformed security directory (EFI_INVALID_PARAMETER). Each refusal
// is reported (console unless in_protocol, always the error log). On failure the
// context may be partly filled and must not be used; its Reserved field is never
// written.
EFI_STATUS read_header(void *data, UINT32 datasize, image_context *context);

// Checks section `section_num` (its header is read from context->SectionHeaders)
// against the image context and gives its start inside `image` (an image of
// context->SizeOfImage bytes: the loaded image, or the file buffer for the digest)
// and a copy of its header. EFI_NOT_FOUND, unreported, past the last section;
// EFI_UNSUPPORTED, reported, for a header that fails the check.
EFI_STATUS get_section_vma(UINTN section_num, char *image, image_context *context, char **basep,
			   EFI_IMAGE_SECTION_HEADER *section);

inline constexpr UINTN SHA256_DIGEST_SIZE = 32;
inline constexpr UINTN SHA1_DIGEST_SIZE = 20;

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
EFI_STATUS generate_hash(char *data, UINT32 datasize, image_context *context, UINT8 *sha256hash,
			 UINT8 *sha1hash, tail_digests *tail = nullptr);
