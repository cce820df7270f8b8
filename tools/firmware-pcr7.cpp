// SPDX-License-Identifier: BSD-2-Clause
// The firmware's PCR 7 events rebuilt for the machine as it will be (see firmware-pcr7.h).

#include "tools/firmware-pcr7.h"

#include "tools/command.h"
#include "tools/machine-options.h"

#include "host/firmware/firmware.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "crypto/authenticode.h"
#include "pe/pe.h"
#include "vorn/trust.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vorn_tool {

namespace {

using eventlog::Event;

// Rewrites the PCR 7 events of a logged boot so that they match a given machine state.
// rebuild_firmware_pcr7 first walks the log, renewing variable events from the state and noting
// the one authority event that can belong to vorn. It then settles which db entry vouches for
// vorn, by checking the loader's signatures in authority_for or by taking over the logged entry,
// and replaces, adds or removes that event. parse_variable_data and variable_data convert the
// event data both ways, and set_data keeps data and digests in step. What cannot be predicted ends
// in false with a reason, possibly after earlier events were already rewritten.
const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;
using eventlog::EV_EFI_VARIABLE_AUTHORITY_TYPE;
using eventlog::EV_EFI_VARIABLE_DRIVER_CONFIG;
constexpr size_t VARIABLE_DATA_HEADER = 32; // GUID, name length, data length

// One UEFI_VARIABLE_DATA record: the variable's GUID, its name's length in characters,
// its data's length, the name (UCS-2, no terminator) and the data.
struct VariableData {
	EFI_GUID guid;
	std::u16string name;
	std::vector<uint8_t> data;
};

// The lengths must account for the data to the byte: "SecureBoot" with a one-byte value is 32 + 20
// + 1 = 53 bytes. Anything else gives no result, which the callers take as a record of another
// kind.
std::optional<VariableData> parse_variable_data(const std::vector<uint8_t> &d)
{
	if (d.size() < VARIABLE_DATA_HEADER)
		return std::nullopt;
	VariableData v;
	std::memcpy(&v.guid, d.data(), sizeof v.guid);
	const uint64_t name_length = vorn::load_le64(d.data() + 16), data_length = vorn::load_le64(d.data() + 24);
	uint64_t name_bytes = 0, total = 0;
	if (!vorn::checked_mul<uint64_t>(name_length, 2, &name_bytes) ||
	    !vorn::checked_add<uint64_t>(name_bytes, data_length, &total) || total != d.size() - VARIABLE_DATA_HEADER)
		return std::nullopt;
	for (uint64_t i = 0; i < name_length; i++)
		v.name += static_cast<char16_t>(vorn::load_le16(d.data() + VARIABLE_DATA_HEADER + 2 * i));
	v.data.assign(d.begin() + static_cast<std::ptrdiff_t>(VARIABLE_DATA_HEADER + name_bytes), d.end());
	return v;
}

// The inverse of parse_variable_data. The name's length is stored in characters, not bytes, and
// its characters go out low byte first.
std::vector<uint8_t> variable_data(const EFI_GUID &guid, const std::u16string &name, const std::vector<uint8_t> &data)
{
	std::vector<uint8_t> out(VARIABLE_DATA_HEADER);
	std::memcpy(out.data(), &guid, sizeof guid);
	vorn::store_le64(out.data() + 16, name.size());
	vorn::store_le64(out.data() + 24, data.size());
	for (char16_t c : name) {
		out.push_back(static_cast<uint8_t>(c & 0xFF));
		out.push_back(static_cast<uint8_t>(c >> 8));
	}
	out.insert(out.end(), data.begin(), data.end());
	return out;
}

// The index counts from 0 over all events of the log, not just those of PCR 7. The variable's name
// is added when the data parses as a variable record.
std::string event_name(const Event &e, size_t index)
{
	std::string s = "the firmware's PCR 7 event " + std::to_string(index) + " (" + eventlog::type_name(e.type);
	if (auto v = parse_variable_data(e.data))
		s += " \"" + fw::utf8(v->name) + "\"";
	return s + ")";
}

// Whether the log's digests of `e` are the hashes of its whole event data, in every bank
// this tool can hash: the rule by which the rebuilt events are measured.
bool measured_over_data(const Event &e)
{
	for (const auto &[algorithm, digest] : e.digests) {
		// An empty hash means that the algorithm cannot be computed here; such a digest neither
		// confirms nor contradicts the rule.
		const std::vector<uint8_t> h = eventlog::hash(algorithm, e.data);
		if (!h.empty() && h != digest)
			return false;
	}
	return true;
}

// Data and digests are replaced together, since a changed event with its old digests would replay
// to the old PCR value. The digests come out in the order of the banks, one for each.
void set_data(Event &e, std::vector<uint8_t> data, const std::vector<eventlog::Bank> &banks,
	      std::vector<uint16_t> &missing)
{
	e.data = std::move(data);
	e.digests.clear();
	for (const eventlog::Bank &b : banks) {
		std::vector<uint8_t> d = eventlog::hash(b.algorithm, e.data);
		// A bank that cannot be computed still gets a digest, zeros of its declared size, so that
		// the record keeps the count and sizes the header promises. Its algorithm goes into
		// missing, once however many events are rewritten, because the zeros are no real
		// measurement.
		if (d.empty()) {
			if (std::find(missing.begin(), missing.end(), b.algorithm) == missing.end())
				missing.push_back(b.algorithm);
			d.assign(b.digest_size, 0);
		}
		e.digests.emplace_back(b.algorithm, std::move(d));
	}
}

// The signature entries of a variable's signature lists whose type is `type`.
std::vector<std::vector<uint8_t>> entries_of(const std::optional<std::vector<uint8_t>> &lists, const EFI_GUID &type)
{
	std::vector<std::vector<uint8_t>> out;
	if (!lists)
		return out;
	std::vector<Entry> entries;
	std::string why;
	walk_lists(*lists, entries, why);
	for (const Entry &e : entries)
		if (fw::guid_equal(e.type, type))
			out.emplace_back(lists->begin() + static_cast<std::ptrdiff_t>(e.offset),
					 lists->begin() + static_cast<std::ptrdiff_t>(e.offset + e.size));
	return out;
}

// The signatures (PKCS#7 SignedData) of vorn's certificate table.
std::vector<std::vector<uint8_t>> signatures_of(std::vector<uint8_t> &file, const image_context &context)
{
	std::vector<std::vector<uint8_t>> out;
	EFI_IMAGE_DATA_DIRECTORY dir{};
	// For the security directory VirtualAddress is an offset in the file, not an address in the
	// loaded image, so it can be used on the file's bytes directly. A file without a usable table
	// gives no signatures.
	if (!load_security_directory(context, file.data(), file.size(), &dir) ||
	    !vorn::range_in(file.size(), dir.VirtualAddress, dir.Size))
		return out;
	uint64_t offset = 0;
	while (offset + WIN_CERTIFICATE_HEADER_SIZE <= dir.Size) {
		const uint8_t *entry = file.data() + dir.VirtualAddress + offset;
		const uint32_t length = vorn::load_le32(entry);
		// The length includes the 8-byte header, so a smaller one is malformed, and 0 would never
		// move the loop on.
		if (length < WIN_CERTIFICATE_HEADER_SIZE || !vorn::range_in(dir.Size, offset, length))
			break;
		if (vorn::load_le16(entry + 6) == WIN_CERT_TYPE_PKCS_SIGNED_DATA)
			out.emplace_back(entry + WIN_CERTIFICATE_HEADER_SIZE, entry + length);
		// Entries start at multiples of 8: one of 1001 bytes at offset 0 is followed by the next
		// at 1008.
		if (!vorn::checked_align_up<uint64_t>(offset + length, 8, &offset))
			break;
	}
	return out;
}

bool verifies(const std::vector<uint8_t> &signature, const std::vector<uint8_t> &entry, const UINT8 *digest)
{
	// An entry is its owner's GUID, then the DER certificate.
	return entry.size() > sizeof(EFI_GUID) &&
	       AuthenticodeVerify(signature.data(), signature.size(), entry.data() + sizeof(EFI_GUID),
				  entry.size() - sizeof(EFI_GUID), digest, SHA256_DIGEST_SIZE);
}

// The db entry the firmware's image check finds for vorn: the first certificate entry of
// db that verifies one of its signatures, signature by signature. Empty, with the reason,
// when the firmware would refuse vorn or allows it otherwise.
std::vector<uint8_t> authority_for(const machine::State &state, const std::vector<uint8_t> &loader, std::string *why)
{
	// A copy, because the calls below take mutable pointers while loader is const.
	std::vector<uint8_t> file = loader;
	image_context context{};
	UINT8 sha256[SHA256_DIGEST_SIZE], sha1[SHA1_DIGEST_SIZE];
	tail_digests tail{};
	auto *data = reinterpret_cast<char *>(file.data());
	const auto size = static_cast<UINT32>(file.size());
	if (file.size() > MAX_FILE_SIZE || EFI_ERROR(read_header(data, size, &context)) ||
	    EFI_ERROR(generate_hash(data, size, &context, sha256, sha1, &tail))) {
		*why = "vorn's file (--loader) cannot be hashed as the firmware hashes it";
		return {};
	}
	const auto db = machine::value_at_boot(state, u"db", EFI_SECURE_BOOT_DB_GUID);
	const auto dbx = machine::value_at_boot(state, u"dbx", EFI_SECURE_BOOT_DB_GUID);
	const std::vector<uint8_t> digest(sha256, sha256 + SHA256_DIGEST_SIZE);
	// A digest entry is a 16-byte owner GUID and the 32-byte SHA-256, 48 bytes in all; the owner
	// plays no part in the match.
	auto holds_digest = [&](const std::optional<std::vector<uint8_t>> &lists) {
		for (const auto &e : entries_of(lists, EFI_CERT_SHA256_GUID))
			if (e.size() == sizeof(EFI_GUID) + SHA256_DIGEST_SIZE &&
			    std::equal(digest.begin(), digest.end(), e.begin() + sizeof(EFI_GUID)))
				return true;
		return false;
	};
	const std::vector<std::vector<uint8_t>> signatures = signatures_of(file, context);
	// Both dbx checks come before db is consulted, so a match there refuses vorn even if db would
	// allow it.
	if (holds_digest(dbx)) {
		*why = "the firmware refuses vorn: its digest is in \"dbx\"";
		return {};
	}
	for (const auto &signature : signatures)
		for (const auto &entry : entries_of(dbx, EFI_CERT_X509_GUID))
			if (verifies(signature, entry, sha256)) {
				*why = "the firmware refuses vorn: a certificate in \"dbx\" verifies its signature";
				return {};
			}
	// The order of the loops decides the answer. If the first signature verifies only with the
	// second db entry and the second signature with the first, the second entry is returned. The
	// entry includes its owner GUID, as the authority event records it.
	for (const auto &signature : signatures)
		for (const auto &entry : entries_of(db, EFI_CERT_X509_GUID))
			if (verifies(signature, entry, sha256))
				return entry;
	*why = holds_digest(db) ? "vorn is allowed by its digest in \"db\": the authority event a firmware "
				  "measures for that is not modelled"
				: "the firmware refuses vorn: no certificate in \"db\" verifies its signature";
	return {};
}

// Whether `entry` (an owner GUID and a certificate) is one of db's entries.
bool db_holds(const machine::State &state, const std::vector<uint8_t> &entry)
{
	// The whole entry is compared, so the same certificate under another owner GUID does not
	// count: the event data, and with it the digest, would differ.
	for (const auto &e : entries_of(machine::value_at_boot(state, u"db", EFI_SECURE_BOOT_DB_GUID), EFI_CERT_X509_GUID))
		if (e == entry)
			return true;
	return false;
}

} // namespace

bool rebuild_firmware_pcr7(FirmwarePcr7 f, std::string *why)
{
	const auto secure_boot = machine::value_at_boot(f.state, u"SecureBoot", global_guid);
	// Secure Boot counts as on only for a single byte of 1; a missing variable or any other value
	// is taken as off.
	const bool enforcing = secure_boot && secure_boot->size() == 1 && (*secure_boot)[0] == 1;
	std::optional<size_t> authority; // the log's event for vorn's authority
	std::vector<std::vector<uint8_t>> earlier_authorities;
	for (size_t i = 0; i < f.events.size(); i++) {
		Event &e = f.events[i];
		// Events of other PCRs, separators and EV_NO_ACTION events stay as logged, digests
		// included.
		if (e.pcr != 7 || e.type == eventlog::EV_NO_ACTION || e.type == eventlog::EV_SEPARATOR)
			continue;
		std::optional<VariableData> v = parse_variable_data(e.data);
		if ((e.type != EV_EFI_VARIABLE_DRIVER_CONFIG && e.type != EV_EFI_VARIABLE_AUTHORITY_TYPE) || !v) {
			*why = event_name(e, i) + " is not one this tool can rebuild";
			return false;
		}
		// Checked before anything is rewritten in this event, because set_data computes digests by
		// this very rule and would otherwise predict values the firmware does not produce.
		if (!measured_over_data(e)) {
			*why = event_name(e, i) + " is not measured as the hash of its event data: how this firmware "
						  "measures it is not known";
			return false;
		}
		if (e.type == EV_EFI_VARIABLE_DRIVER_CONFIG) {
			// A variable the state does not have keeps its event, with a data length of 0, instead
			// of losing it.
			const auto value = machine::value_at_boot(f.state, v->name, v->guid);
			set_data(e, variable_data(v->guid, v->name, value ? *value : std::vector<uint8_t>{}), f.banks,
				 f.missing);
			continue;
		}
		if (i < f.calling) {
			// An image the firmware verified before the boot option (a driver, an option
			// ROM): its entry must still be in db for the boot to go on the same way.
			if (!db_holds(f.state, v->data)) {
				*why = event_name(e, i) + ", the authority of an image the firmware verified before vorn, "
							  "names a \"db\" entry the machine no longer has";
				return false;
			}
			// Remembered for the check further down that vorn's entry is not one of these.
			earlier_authorities.push_back(v->data);
			continue;
		}
		if (authority) {
			*why = event_name(e, i) + " is a second authority after the firmware called the boot option: "
						  "which one vouched for vorn is not known";
			return false;
		}
		authority = i;
	}

	// Stays empty only when Secure Boot is off; below, that means there must be no authority event
	// for vorn.
	std::vector<uint8_t> entry;
	if (!enforcing) {
		if (authority)
			f.notes.push_back("Secure Boot is off: the firmware verifies vorn against nothing, and its "
					  "authority event of the logged boot is left out");
	} else if (!f.loader.empty()) {
		entry = authority_for(f.state, f.loader, why);
		if (entry.empty())
			return false;
	} else if (authority) {
		// The result needs no test here: the loop has already returned false for an authority
		// event whose data does not parse.
		entry = parse_variable_data(f.events[*authority].data)->data;
		if (!db_holds(f.state, entry)) {
			*why = "the \"db\" entry that vouched for vorn on the logged boot is gone; give vorn's file with "
			       "--loader so that the one that will is found";
			return false;
		}
		f.notes.push_back("without --loader, vorn is taken to be vouched for by the same \"db\" entry as on the "
				  "logged boot");
	} else {
		*why = "the log holds no authority for vorn although Secure Boot is on; give vorn's file with --loader";
		return false;
	}
	// A firmware may measure an entry once per boot or once per image, and the two give different
	// PCR values, so no guess is made.
	if (!entry.empty() && std::find(earlier_authorities.begin(), earlier_authorities.end(), entry) !=
				      earlier_authorities.end()) {
		*why = "the \"db\" entry that vouches for vorn also vouched for an image before it: whether this "
		       "firmware measures it again is not known";
		return false;
	}
	if (entry.empty()) {
		// Erasing moves later events down by one, so it waits until the loop and its indexes are
		// done with.
		if (authority)
			f.events.erase(f.events.begin() + static_cast<std::ptrdiff_t>(*authority));
		return true;
	}
	const std::vector<uint8_t> data = variable_data(EFI_SECURE_BOOT_DB_GUID, u"db", entry);
	if (!authority) {
		// Measured while the firmware checks vorn, after it called the boot option.
		Event added;
		added.pcr = 7;
		added.type = EV_EFI_VARIABLE_AUTHORITY_TYPE;
		// The index is taken before the push, so it names the new last element. Its data and
		// digests are still empty until set_data fills them below.
		authority = f.events.size();
		f.events.push_back(std::move(added));
		f.notes.push_back("the firmware's authority event for vorn, which the logged boot lacks, is put "
				  "just before its event for vorn");
	}
	// A logged event keeps its place in the order, which the replayed value depends on; only its
	// data and digests are replaced.
	set_data(f.events[*authority], data, f.banks, f.missing);
	return true;
}

} // namespace vorn_tool
