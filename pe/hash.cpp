// SPDX-License-Identifier: BSD-2-Clause
// The Authenticode digest of a PE32+ file buffer: every byte of the file except the
// CheckSum field, the security directory entry and the attribute certificate table,
// with the sections taken in file order. SHA-256 and SHA-1 are fed from the same
// ranges, so the file is read once for both; a caller with no use for SHA-1 gets
// SHA-256 alone. For an unsigned image, bytes after the last section are left out;
// given a tail_digests record, generate_hash gives in the same pass the digests with
// them as well (the ones the firmware and the signing tools compute).

#include "pe/pe.h"

#include "crypto/sha.h"
#include "lib/errlog.h"
#include "base/pool.h"
#include "base/safe_math.h"

#include <cstdint>

namespace {

// Each range goes to the two digests in pieces small enough to stay in the processor's
// cache between the SHA-256 and the SHA-1 pass over them; feeding each digest the whole
// range in turn would read a large section from memory twice.
constexpr UINTN HASH_CHUNK = 64 * 1024;

// SHA-256 always; SHA-1 only when asked for. Either way each piece is read once.
class digest_pair {
public:
	EFI_STATUS allocate(bool with_sha1)
	{
		sha256_.reset(AllocatePool(Sha256GetContextSize()));
		if (sha256_ && with_sha1)
			sha1_.reset(AllocatePool(Sha1GetContextSize()));
		if (!sha256_ || (with_sha1 && !sha1_)) {
			report_error(u"Unable to allocate memory for hash context\n");
			return EFI_OUT_OF_RESOURCES;
		}
		if (!Sha256Init(sha256_.get()) || (sha1_ && !Sha1Init(sha1_.get()))) {
			report_error(u"Unable to initialise hash\n");
			return EFI_OUT_OF_RESOURCES;
		}
		return EFI_SUCCESS;
	}

	// Both digests over [start, start + length), SHA-256 first for every piece.
	EFI_STATUS update(const char *start, UINT64 length)
	{
		while (length > 0) {
			UINTN piece = length < HASH_CHUNK ? static_cast<UINTN>(length) : HASH_CHUNK;
			if (!Sha256Update(sha256_.get(), start, piece) ||
			    (sha1_ && !Sha1Update(sha1_.get(), start, piece))) {
				report_error(u"Unable to generate hash\n");
				return EFI_OUT_OF_RESOURCES;
			}
			start += piece;
			length -= piece;
		}
		return EFI_SUCCESS;
	}

	// Both digests continued from `other`'s state so far: the contexts are plain
	// records (crypto/sha.h), so a copy of their bytes is a copy of the state.
	EFI_STATUS copy_of(const digest_pair &other)
	{
		sha256_.reset(AllocatePool(Sha256GetContextSize()));
		if (sha256_ && other.sha1_)
			sha1_.reset(AllocatePool(Sha1GetContextSize()));
		if (!sha256_ || (other.sha1_ && !sha1_)) {
			report_error(u"Unable to allocate memory for hash context\n");
			return EFI_OUT_OF_RESOURCES;
		}
		CopyMem(sha256_.get(), other.sha256_.get(), Sha256GetContextSize());
		if (sha1_)
			CopyMem(sha1_.get(), other.sha1_.get(), Sha1GetContextSize());
		return EFI_SUCCESS;
	}

	// sha1hash is written only when SHA-1 was asked for.
	EFI_STATUS finish(UINT8 *sha256hash, UINT8 *sha1hash)
	{
		if (!Sha256Final(sha256_.get(), sha256hash) || (sha1_ && !Sha1Final(sha1_.get(), sha1hash))) {
			report_error(u"Unable to finalise hash\n");
			return EFI_OUT_OF_RESOURCES;
		}
		return EFI_SUCCESS;
	}

private:
	vorn::pool_ptr<void> sha256_;
	vorn::pool_ptr<void> sha1_;
};

// The range test before each hashed range: its start, and then its end, must lie inside
// the buffer. `line` is the caller's source line, which tells the ranges apart in the
// report. A start below the buffer (a context that does not describe this buffer)
// counts as a bad base too.
bool range_fits(const char *data, UINT32 datasize, const char *start, UINT64 length, int line)
{
	uintptr_t begin = reinterpret_cast<uintptr_t>(data);
	uintptr_t at = reinterpret_cast<uintptr_t>(start);
	uintptr_t into = 0;
	if (!vorn::checked_sub(at, begin, &into) || into > datasize) {
		// %x converts 32 bits in this dialect; the low half tells the ranges apart.
		report_error(u"vorn:%d Invalid hash base 0x%016x\n", line, static_cast<UINT32>(at));
		return false;
	}
	if (!vorn::range_in(datasize, into, length)) {
		report_error(u"vorn:%d Invalid hash size 0x%016x\n", line, static_cast<UINT32>(length));
		return false;
	}
	return true;
}

// The same test for the range from `start` up to `end`, whose length it gives. An end
// below the start is a length no buffer holds; the report shows it as the difference
// wrapped to 32 bits, as it shows every other refused length.
bool span_fits(const char *data, UINT32 datasize, const char *start, const char *end, UINT64 *length, int line)
{
	uintptr_t from = reinterpret_cast<uintptr_t>(start);
	uintptr_t to = reinterpret_cast<uintptr_t>(end);
	uintptr_t span = 0;
	if (vorn::checked_sub(to, from, &span)) {
		*length = span;
		return range_fits(data, datasize, start, span, line);
	}
	if (!range_fits(data, datasize, start, 0, line))
		return false;
	report_error(u"vorn:%d Invalid hash size 0x%016x\n", line, static_cast<UINT32>(to - from));
	return false;
}

#define RANGE_FITS(start, length) range_fits(data, datasize, (start), (length), __LINE__)
#define SPAN_FITS(start, end, length) span_fits(data, datasize, (start), (end), (length), __LINE__)

void report_bad_table(UINT32 index, UINT64 offset, UINT32 datasize)
{
	report_error(u"Malformed file header.\n");
	report_error(u"Image address for Section Header %d is 0x%016llx\n", index, offset);
	report_error(u"File size is 0x%016llx\n", static_cast<UINT64>(datasize));
}

// Takes the section count and table from the file header when the context has none.
// The whole of the last header must be in the file, not only its first byte, since
// every header is read.
EFI_STATUS find_section_table(char *data, UINT32 datasize, image_context *context)
{
	EFI_IMAGE_DOS_HEADER dos;
	EFI_IMAGE_FILE_HEADER file_header;
	if (!vorn::load_record(data, datasize, 0, &dos) ||
	    !vorn::load_record(data, datasize, UINT64{dos.e_lfanew} + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader),
			       &file_header)) {
		report_error(u"Malformed file header.\n");
		return EFI_INVALID_PARAMETER;
	}
	UINT16 count = file_header.NumberOfSections;
	UINT64 table =
		static_cast<UINT64>(dos.e_lfanew) + EFI_IMAGE_OPTIONAL_HEADER_OFFSET + file_header.SizeOfOptionalHeader;

	if (!ImageAddress(data, datasize, table)) {
		report_bad_table(0, table, datasize);
		return EFI_INVALID_PARAMETER;
	}
	if (count > 0) {
		UINT64 last = table + static_cast<UINT64>(EFI_IMAGE_SIZEOF_SECTION_HEADER) * (count - 1);
		if (!ImageAddress(data, datasize, last + EFI_IMAGE_SIZEOF_SECTION_HEADER - 1)) {
			report_bad_table(count - 1, last, datasize);
			return EFI_INVALID_PARAMETER;
		}
	}
	context->NumberOfSections = count;
	context->SectionHeaders = data + table;
	return EFI_SUCCESS;
}

} // namespace

EFI_STATUS generate_hash(char *data, UINT32 datasize, image_context *context, UINT8 *sha256hash, UINT8 *sha1hash,
			 tail_digests *tail)
{
	if (tail)
		tail->present = FALSE;
	if (!data || datasize <= sizeof(EFI_IMAGE_DOS_HEADER) || vorn::load_le16(data) != EFI_IMAGE_DOS_SIGNATURE) {
		report_error(u"Invalid signature\n");
		return EFI_INVALID_PARAMETER;
	}

	// Without a SHA-1 buffer the caller has no use for that digest, and it is left out
	// of the pass; the debug output, which prints it, still gets it.
	UINT8 printed_sha1[SHA1_DIGEST_SIZE];
	if (!sha1hash && errlog_st.verbose)
		sha1hash = printed_sha1;
	digest_pair digests;
	EFI_STATUS status = digests.allocate(sha1hash != nullptr);
	if (EFI_ERROR(status))
		return status;

	uintptr_t buffer_end = 0;
	if (!vorn::checked_add<uintptr_t>(reinterpret_cast<uintptr_t>(data), datasize, &buffer_end)) {
		report_error(u"vorn:%d Invalid hash base 0x%016x\n", __LINE__,
			     static_cast<UINT32>(reinterpret_cast<uintptr_t>(data)));
		return EFI_INVALID_PARAMETER;
	}

	char *pe = static_cast<char *>(context->PeHeader);
	char *checksum = pe + EFI_IMAGE_CHECKSUM_OFFSET;
	char *secdir = static_cast<char *>(context->SecDir);

	// Start of the file up to the CheckSum field.
	const char *hash_base = data;
	UINT64 hash_size = 0;
	if (!SPAN_FITS(hash_base, checksum, &hash_size))
		return EFI_INVALID_PARAMETER;
	status = digests.update(hash_base, hash_size);
	if (EFI_ERROR(status))
		return status;

	// After the CheckSum field up to the security directory entry, and after it up to the
	// end of the headers. An image with fewer than five directories has no such entry:
	// the bytes where it would be belong to the section table and are hashed with the
	// rest of the headers, as the firmware hashes them.
	hash_base = checksum + sizeof(UINT32);
	if (context->NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
		if (!SPAN_FITS(hash_base, secdir, &hash_size))
			return EFI_INVALID_PARAMETER;
		status = digests.update(hash_base, hash_size);
		if (EFI_ERROR(status))
			return status;
		hash_base = secdir + sizeof(EFI_IMAGE_DATA_DIRECTORY);
	}
	UINT32 headers_size = static_cast<UINT32>(context->SizeOfHeaders);
	// The ranges above put this inside the buffer or just past its end.
	UINT32 directory_end = static_cast<UINT32>(hash_base - data);
	UINT32 header_rest = 0;
	if (!vorn::checked_sub(headers_size, directory_end, &header_rest) || datasize < header_rest) {
		// Headers that end before the directory show as the 32-bit difference, wrapped.
		report_error(u"Data Directory size %d is invalid\n", headers_size - directory_end);
		return EFI_INVALID_PARAMETER;
	}
	if (!RANGE_FITS(hash_base, header_rest))
		return EFI_INVALID_PARAMETER;
	status = digests.update(hash_base, header_rest);
	if (EFI_ERROR(status))
		return status;
	// From here SizeOfHeaders <= datasize; the section sizes are tested against what is
	// left, so this count never passes datasize.
	UINT32 sum_of_bytes_hashed = headers_size;

	if (context->NumberOfSections == 0 || !context->SectionHeaders) {
		status = find_section_table(data, datasize, context);
		if (EFI_ERROR(status))
			return status;
	}

	// The section headers in file order. The file's own table is never reordered.
	UINT32 count = context->NumberOfSections;
	vorn::pool_ptr<EFI_IMAGE_SECTION_HEADER> sorted;
	if (count > 0) {
		sorted.reset(static_cast<EFI_IMAGE_SECTION_HEADER *>(
			AllocateZeroPool(static_cast<UINTN>(count) * sizeof(EFI_IMAGE_SECTION_HEADER))));
		if (!sorted) {
			report_error(u"Unable to allocate section header\n");
			return EFI_OUT_OF_RESOURCES;
		}
	}

	UINT32 raw_total = 0;
	for (UINT32 i = 0; i < count; i++) {
		char *base = nullptr;
		EFI_IMAGE_SECTION_HEADER section;
		status = get_section_vma(i, data, context, &base, &section);
		if (EFI_ERROR(status)) {
			report_error(u"Malformed section header\n");
			return status;
		}
		// The raw data of the sections so far, after the headers, stays within the file.
		if (!vorn::range_in(datasize, UINT64{headers_size} + raw_total, section.SizeOfRawData)) {
			report_error(u"Malformed section %d size\n", i);
			return EFI_INVALID_PARAMETER;
		}
		raw_total += section.SizeOfRawData;

		// Insertion sort by PointerToRawData; equal positions keep table order.
		UINT32 j = i;
		while (j > 0 && sorted.get()[j - 1].PointerToRawData > section.PointerToRawData) {
			sorted.get()[j] = sorted.get()[j - 1];
			j--;
		}
		sorted.get()[j] = section;
	}

	for (UINT32 j = 0; j < count; j++) {
		const EFI_IMAGE_SECTION_HEADER &section = sorted.get()[j];
		if (section.SizeOfRawData == 0)
			continue;
		hash_base = static_cast<char *>(ImageAddress(data, datasize, section.PointerToRawData));
		if (!hash_base) {
			report_error(u"Malformed section header\n");
			return EFI_INVALID_PARAMETER;
		}
		if (!vorn::range_in(datasize, section.PointerToRawData, section.SizeOfRawData)) {
			report_error(u"Malformed section raw size %d\n", j);
			return EFI_INVALID_PARAMETER;
		}
		if (!RANGE_FITS(hash_base, section.SizeOfRawData))
			return EFI_INVALID_PARAMETER;
		status = digests.update(hash_base, section.SizeOfRawData);
		if (EFI_ERROR(status))
			return status;
		sum_of_bytes_hashed += section.SizeOfRawData;
	}

	// Bytes between the last section's data and the certificate table, which must end
	// exactly at the end of the file. Without a table, bytes after the sections are
	// not part of the digest.
	// The header ranges above have put the entry inside the buffer. Without one the
	// image is unsigned: no certificate table, Size 0.
	EFI_IMAGE_DATA_DIRECTORY security;
	if (!load_security_directory(*context, data, datasize, &security)) {
		report_error(u"Malformed security header\n");
		return EFI_INVALID_PARAMETER;
	}
	if (sum_of_bytes_hashed < datasize && security.Size != 0) {
		// The table takes the last security.Size bytes, and begins where they begin.
		UINT32 after_sections = 0, trailing = 0;
		if (!vorn::checked_sub(datasize, sum_of_bytes_hashed, &after_sections) ||
		    !vorn::checked_sub(after_sections, security.Size, &trailing) ||
		    sum_of_bytes_hashed + trailing != security.VirtualAddress) {
			report_error(u"Malformed binary after Attribute Certificate Table\n");
			console_print(W(u"datasize: %u SumOfBytesHashed: %u SecDir->Size: %lu\n"), datasize,
				      sum_of_bytes_hashed, static_cast<UINT64>(security.Size));
			// The bytes left for the gap, wrapped to 32 bits when the table is too large.
			console_print(W(u"hashsize: %u SecDir->VirtualAddress: 0x%08lx\n"),
				      datasize - security.Size - sum_of_bytes_hashed,
				      static_cast<UINT64>(security.VirtualAddress));
			return EFI_INVALID_PARAMETER;
		}
		hash_base = data + sum_of_bytes_hashed;
		if (!RANGE_FITS(hash_base, trailing))
			return EFI_INVALID_PARAMETER;
		status = digests.update(hash_base, trailing);
		if (EFI_ERROR(status))
			return status;
	}

	// An unsigned image with bytes after its last section's data: the firmware's digest
	// (and the signing tools') takes in those bytes too. A second pair of digests
	// carries on from here over them, leaving the first pair as it is.
	digest_pair with_tail;
	bool has_tail = tail && security.Size == 0 && sum_of_bytes_hashed < datasize;
	if (has_tail) {
		status = with_tail.copy_of(digests);
		if (EFI_ERROR(status))
			return status;
		hash_base = data + sum_of_bytes_hashed;
		UINT32 rest = 0;
		if (!vorn::checked_sub(datasize, sum_of_bytes_hashed, &rest) || !RANGE_FITS(hash_base, rest))
			return EFI_INVALID_PARAMETER;
		status = with_tail.update(hash_base, rest);
		if (EFI_ERROR(status))
			return status;
	}

	status = digests.finish(sha256hash, sha1hash);
	if (EFI_ERROR(status))
		return status;
	if (has_tail) {
		status = with_tail.finish(tail->sha256hash, tail->sha1hash);
		if (EFI_ERROR(status))
			return status;
		tail->present = TRUE;
	}

	dprint(u"sha1 authenticode hash:\n");
	dhexdump(sha1hash, SHA1_DIGEST_SIZE);
	dprint(u"sha256 authenticode hash:\n");
	dhexdump(sha256hash, SHA256_DIGEST_SIZE);
	if (has_tail) {
		dprint(u"sha1 authenticode hash with the data after the last section:\n");
		dhexdump(tail->sha1hash, SHA1_DIGEST_SIZE);
		dprint(u"sha256 authenticode hash with the data after the last section:\n");
		dhexdump(tail->sha256hash, SHA256_DIGEST_SIZE);
	}
	return EFI_SUCCESS;
}
