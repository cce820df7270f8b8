// SPDX-License-Identifier: BSD-2-Clause
// Measured boot against the stand-in's measurement services: the event records each
// service is handed, read back at the offsets of the published layouts; which services
// get an event and in what order; the measured-variable list; failures and defects of
// the services; allocation failures.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"

#include "lib/errlog.h"
#include "host/firmware/tcg.h"
#include "tpm/tpm.h"
#include "base/safe_math.h"

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using fw::tcg::Call;
using fw::tcg::Service;
using vorn::load_le16;
using vorn::load_le32;
using vorn::load_le64;

// The expected values are spelled out as numbers, so a record is compared with fixed figures and
// not with whatever constants the measuring code uses. A wrong constant there shows up as a
// mismatch here.
constexpr UINT32 EV_IPL_TYPE = 0x0000000D;
constexpr UINT32 EV_BOOT_SERVICES_APPLICATION = 0x80000003;
constexpr UINT32 EV_VARIABLE_AUTHORITY = 0x800000E0;
constexpr UINT64 FLAG_PE_COFF = 0x10;
constexpr UINT32 ALG_SHA1 = 4;

// The two GUIDs differ in every field. EachDistinctVariableIsMeasuredOnce needs that to show that
// the same name and content under another GUID count as another variable.
const EFI_GUID TEST_GUID = {0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
const EFI_GUID OTHER_GUID = {0x0badcafe, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa}};

class TpmTest : public FirmwareTest {
protected:
	void SetUp() override
	{
		// The base class goes first because its reset replaces the pool. The list pointer can then
		// simply be overwritten below.
		FirmwareTest::SetUp();
		fw::tcg::reset();
		// Whatever an earlier test left lived in a pool that fw::reset() has replaced.
		tpm_st.tpm_defective = FALSE;
		// The old list is dropped and not freed: its memory belonged to the replaced pool, and
		// freeing it would hand the new pool a pointer it never gave out. Pointer and count have
		// to change together, since a count above zero with a null list would be walked.
		tpm_st.measureddata = nullptr;
		tpm_st.measuredcount = 0;
	}

	void TearDown() override
	{
		// The remembered variables are pool copies, so they are given up before the base class
		// ends the test.
		fw::tcg::forget_measurements();
		FirmwareTest::TearDown();
	}
};

EFI_PHYSICAL_ADDRESS address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A device path of one file node and the end node, as the firmware hands it out.
std::vector<uint8_t> file_device_path(const std::u16string &name)
{
	// The node starts with type 4, subtype 4 and a little-endian length that counts this 4-byte
	// head. For "\grubx64.efi", 12 characters, body is 13 * 2 = 26 and length is 30, so the head
	// reads 04 04 1e 00. With the end node the path takes 34 bytes.
	std::vector<uint8_t> path;
	size_t body = (name.size() + 1) * 2;
	size_t length = 4 + body;
	path.insert(path.end(), {4, 4, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
	// Appending u'\0' makes the loop write the terminator that body has already counted. Without
	// it the stated length would reach two bytes into the end node.
	for (char16_t c : name + u'\0') {
		path.push_back(static_cast<uint8_t>(c));
		path.push_back(static_cast<uint8_t>(c >> 8));
	}
	// The end node is a bare head: type 0x7f, subtype 0xff and a length of 4, low byte first.
	path.insert(path.end(), {0x7f, 0xff, 4, 0});
	return path;
}

// Something that starts like a PE image, for the firmware's PE/COFF hashing.
std::vector<uint8_t> pe_like_image()
{
	std::vector<uint8_t> image(512, 0);
	image[0] = 'M';
	image[1] = 'Z';
	for (size_t i = 2; i < image.size(); i++)
		image[i] = static_cast<uint8_t>(i * 7);
	return image;
}

std::array<uint8_t, 20> sample_digest()
{
	// The digest is the run 0xa0 to 0xb3, not a hash worked out from the image. Finding it in a
	// TPM 1.2 record therefore shows that the caller's digest was passed through.
	std::array<uint8_t, 20> d;
	for (size_t i = 0; i < d.size(); i++)
		d[i] = static_cast<uint8_t>(0xa0 + i);
	return d;
}

std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t offset, size_t length)
{
	// A range past the end fails the test, but EXPECT does not stop the function, so the check is
	// repeated to avoid building iterators beyond the vector. ASSERT cannot be used here because
	// the function returns a value.
	EXPECT_LE(offset + length, v.size());
	if (offset + length > v.size())
		return {};
	return std::vector<uint8_t>(v.begin() + offset, v.begin() + offset + length);
}

std::vector<uint8_t> ucs2_bytes(const std::u16string &s)
{
	// Low byte first and no terminator, as the variable record stores its name: u"db" becomes 64
	// 00 62 00.
	std::vector<uint8_t> out;
	for (char16_t c : s) {
		out.push_back(static_cast<uint8_t>(c));
		out.push_back(static_cast<uint8_t>(c >> 8));
	}
	return out;
}

// The CC and TCG2 record head: Size, HeaderSize 14, HeaderVersion 1, index, type.
void expect_tcg2_shaped_head(const Call &c, UINT32 index, UINT32 type, size_t event_size)
{
	// The reads below reach byte 17, so a shorter record must end the helper here. ASSERT leaves
	// only this helper; the calling test carries on with its next check.
	ASSERT_GE(c.record.size(), 18u);
	// Size counts the 18 head bytes as well as the event: the 8-byte event "MokList" with its zero
	// gives 26. HeaderSize leaves out the Size field itself, hence 4 + 2 + 4 + 4 = 14.
	EXPECT_EQ(load_le32(&c.record[0]), 18 + event_size) << "Size";
	EXPECT_EQ(load_le32(&c.record[4]), 14u) << "HeaderSize";
	EXPECT_EQ(load_le16(&c.record[8]), 1u) << "HeaderVersion";
	EXPECT_EQ(load_le32(&c.record[10]), index) << "PCRIndex / MrIndex";
	EXPECT_EQ(load_le32(&c.record[14]), type) << "EventType";
	EXPECT_EQ(c.record.size(), 18 + event_size);
}

// EFI_IMAGE_LOAD_EVENT: location, length, link-time address, path length, path.
void expect_image_event(const std::vector<uint8_t> &event, const std::vector<uint8_t> &image, UINT64 link_address,
			const std::vector<uint8_t> &path)
{
	// Four 8-byte fields come before the path, so an event without a path is exactly 32 bytes. The
	// length is settled first because the loads below read up to byte 31.
	ASSERT_EQ(event.size(), 32 + path.size());
	// The address of the vector's own storage is compared, so a test has to pass the very vector
	// it measured. A copy with equal bytes would fail.
	EXPECT_EQ(load_le64(&event[0]), address(image.data())) << "ImageLocationInMemory";
	EXPECT_EQ(load_le64(&event[8]), image.size()) << "ImageLengthInMemory";
	EXPECT_EQ(load_le64(&event[16]), link_address) << "ImageLinkTimeAddress";
	EXPECT_EQ(load_le64(&event[24]), path.size()) << "LengthOfDevicePath";
	EXPECT_EQ(slice(event, 32, path.size()), path) << "DevicePath";
}

// UEFI_VARIABLE_DATA: GUID, name length in characters, data length, name, data.
void expect_variable_record(const std::vector<uint8_t> &record, const EFI_GUID &guid, const std::u16string &name,
			    const std::vector<uint8_t> &data)
{
	// A 16-byte GUID and two 8-byte lengths make the fixed 32 bytes. For u"db" with the data
	// "entry-one" the record is 32 + 4 + 9 = 45 bytes.
	ASSERT_EQ(record.size(), 32 + 2 * name.size() + data.size());
	EXPECT_EQ(slice(record, 0, 16), guid_bytes(guid)) << "VariableName";
	// The name length counts characters and not bytes: "MokListRT" is stored as 9 although it
	// fills 18 bytes. The data therefore starts at 32 plus twice this number.
	EXPECT_EQ(load_le64(&record[16]), name.size()) << "UnicodeNameLength";
	EXPECT_EQ(load_le64(&record[24]), data.size()) << "VariableDataLength";
	EXPECT_EQ(slice(record, 32, 2 * name.size()), ucs2_bytes(name)) << "UnicodeName";
	EXPECT_EQ(slice(record, 32 + 2 * name.size(), data.size()), data) << "VariableData";
}

size_t occurrences(const std::string &text, const std::string &what)
{
	// The search resumes one character after each hit, so overlapping matches count too: "aa" is
	// found twice in "aaa".
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

EFI_STATUS measure(const std::u16string &name, const EFI_GUID &guid, const std::vector<uint8_t> &data)
{
	// char16_t and CHAR16 are both 16 bits wide, and c_str() supplies the terminator. For empty
	// data the size is 0 and the pointer may be null, a case EachDistinctVariableIsMeasuredOnce
	// uses.
	return tpm_measure_variable(reinterpret_cast<const CHAR16 *>(name.c_str()), guid, data.size(), data.data());
}

// ---- No service -----------------------------------------------------------------------------

TEST_F(TpmTest, WithoutAnyServiceEveryOperationSucceedsQuietly)
{
	auto image = pe_like_image();
	auto digest = sample_digest();
	auto path = file_device_path(u"\\grubx64.efi");
	auto blob = bytes("mok state");

	EXPECT_EQ(tpm_log_pe(address(image.data()), image.size(), 0x400000,
			     reinterpret_cast<EFI_DEVICE_PATH *>(path.data()), digest.data(), 4),
		  EFI_SUCCESS);
	EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), EFI_SUCCESS);
	EXPECT_EQ(measure(u"db", TEST_GUID, bytes("entry")), EFI_SUCCESS);
	// EFI_NOT_FOUND is the ordinary answer when there is no usable TPM, not a failure.
	// Tpm12DataEventIsHashedByTheFirmware shows the opposite answer, EFI_SUCCESS.
	EXPECT_EQ(fallback_should_prefer_reset(), EFI_NOT_FOUND);

	EXPECT_EQ(tpm_st.measuredcount, 1u) << "a variable is remembered even with nothing to log to";
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_EQ(errlog_st.nerrs, 0u);
}

// ---- TPM 2.0 --------------------------------------------------------------------------------

TEST_F(TpmTest, Tcg2ImageEventWithDigestAndDevicePath)
{
	fw::tcg::install(Service::tcg2);
	auto image = pe_like_image();
	auto digest = sample_digest();
	auto path = file_device_path(u"\\EFI\\vorn\\grubx64.efi");

	EXPECT_EQ(tpm_log_pe(address(image.data()), image.size(), 0x7f000000,
			     reinterpret_cast<EFI_DEVICE_PATH *>(path.data()), digest.data(), 4),
		  EFI_SUCCESS);

	EXPECT_EQ(fw::tcg::last_capability_size(Service::tcg2), 36u);
	const auto &calls = fw::tcg::calls(Service::tcg2);
	ASSERT_EQ(calls.size(), 1u);
	const Call &c = calls[0];
	EXPECT_EQ(c.flags, FLAG_PE_COFF);
	EXPECT_EQ(c.data_address, address(image.data()));
	EXPECT_EQ(c.hashed, image);
	// The path has 21 characters, so it takes 4 + 44 + 4 = 52 bytes. The event is then 84 bytes
	// and Size 102. The index 4 is the last argument given to tpm_log_pe().
	expect_tcg2_shaped_head(c, 4, EV_BOOT_SERVICES_APPLICATION, 32 + path.size());
	expect_image_event(c.event, image, 0x7f000000, path);
	EXPECT_EQ(fw::console_text(), "");
}

TEST_F(TpmTest, Tcg2ImageEventWithoutDigestOrPathIsAPlainHash)
{
	fw::tcg::install(Service::tcg2);
	auto image = pe_like_image();

	// The missing digest is what selects the plain hash, so flags is 0 even though these bytes
	// would pass as PE. The null path must yield a path length of 0 and add no bytes.
	EXPECT_EQ(tpm_log_pe(address(image.data()), image.size(), 0, nullptr, nullptr, 4), EFI_SUCCESS);

	const auto &calls = fw::tcg::calls(Service::tcg2);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].flags, 0u);
	EXPECT_EQ(calls[0].hashed, image);
	expect_tcg2_shaped_head(calls[0], 4, EV_BOOT_SERVICES_APPLICATION, 32);
	expect_image_event(calls[0].event, image, 0, {});
}

TEST_F(TpmTest, Tcg2ImageThatTheFirmwareCannotParseIsMeasuredAsPlainData)
{
	fw::tcg::install(Service::tcg2);
	std::vector<uint8_t> not_pe(300, 0x5a); // no MZ: the PE/COFF hashing refuses it
	auto digest = sample_digest();

	EXPECT_EQ(tpm_log_pe(address(not_pe.data()), not_pe.size(), 0, nullptr, digest.data(), 4), EFI_SUCCESS);

	const auto &calls = fw::tcg::calls(Service::tcg2);
	// A refused PE/COFF call is followed by a second one without the flag, and that one's answer
	// is what the caller gets. Both attempts stay in calls(), which is why two are expected for
	// one image.
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].flags, FLAG_PE_COFF);
	EXPECT_EQ(calls[0].answer, EFI_UNSUPPORTED);
	EXPECT_EQ(calls[1].flags, 0u);
	EXPECT_EQ(calls[1].answer, EFI_SUCCESS);
	EXPECT_EQ(calls[1].record, calls[0].record) << "the retry hands over the same event";
	EXPECT_EQ(fw::console_text(), "");
}

// A TCG2 failure goes back to the caller as it is, without a message.
TEST_F(TpmTest, Tcg2FailuresAreReturnedWithoutAMessage)
{
	struct Case {
		const char *what;
		bool with_digest;
		// Zero makes only the first call fail, which lets the plain retry through. Any other
		// number makes that call and all later ones fail.
		uint64_t fail_from;
		size_t expected_calls;
		EFI_STATUS expected;
	};
	const Case cases[] = {
		{"image: PE/COFF call fails, plain call works", true, 0, 2, EFI_SUCCESS},
		{"image: both calls fail", true, 1, 2, EFI_DEVICE_ERROR},
		{"data: the one call fails", false, 1, 1, EFI_DEVICE_ERROR},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		fw::clear_console_log();
		// The expected call counts are per case, so they rely on a new install starting with an
		// empty record. The failure is set up after it, and its numbering starts with the next
		// call.
		fw::tcg::install(Service::tcg2);
		if (k.fail_from)
			fw::tcg::fail_calls_from(Service::tcg2, k.fail_from, EFI_DEVICE_ERROR);
		else
			fw::tcg::fail_call(Service::tcg2, 1, EFI_DEVICE_ERROR);
		auto image = pe_like_image();
		auto digest = sample_digest();
		EXPECT_EQ(tpm_log_pe(address(image.data()), image.size(), 0, nullptr,
				     k.with_digest ? digest.data() : nullptr, 4),
			  k.expected);
		EXPECT_EQ(fw::tcg::calls(Service::tcg2).size(), k.expected_calls);
		EXPECT_EQ(fw::console_text(), "");
	}
	// The console is cleared for each case, but the error log is not, so this one check at the end
	// covers all three.
	EXPECT_EQ(errlog_st.nerrs, 0u);
}

// Finding the TCG2 service settles the choice even when it reports no TPM. The TPM 1.2 beside it
// is fully usable, so any fallback to it would leave a call or a capability query behind.
TEST_F(TpmTest, Tcg2WithoutATpmLogsNothingAndIgnoresTpm12)
{
	fw::tcg::install(Service::tcg2);
	fw::tcg::set_present(Service::tcg2, false);
	fw::tcg::install(Service::tpm12);
	auto blob = bytes("data");

	EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), EFI_SUCCESS);
	EXPECT_EQ(measure(u"MokListRT", TEST_GUID, blob), EFI_SUCCESS);
	EXPECT_EQ(fallback_should_prefer_reset(), EFI_NOT_FOUND);

	EXPECT_TRUE(fw::tcg::calls(Service::tcg2).empty());
	EXPECT_TRUE(fw::tcg::calls(Service::tpm12).empty());
	EXPECT_EQ(fw::tcg::capability_calls(Service::tpm12), 0u) << "TPM 1.2 is not even asked";
	EXPECT_EQ(fw::console_text(), "");
}

TEST_F(TpmTest, Tcg2CapabilityFailureIsReportedAndReturned)
{
	fw::tcg::install(Service::tcg2);
	fw::tcg::fail_capability(Service::tcg2, EFI_DEVICE_ERROR);
	auto blob = bytes("data");

	// A query that fails is not treated like a TPM that is absent: the error reaches the caller
	// and a message is written. The prefer-reset check below still answers EFI_NOT_FOUND.
	EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), EFI_DEVICE_ERROR);
	EXPECT_EQ(fw::console_text(), "TPM logging failed: Device Error\n");
	// The search text leaves out the newline because the log stores it as CR LF. The next check
	// needs error_log_text(), since the file name is in the location strings and not in the
	// messages.
	EXPECT_NE(error_log_text().find("TPM logging failed: Device Error"), std::string::npos);
	EXPECT_NE(error_log_text().find("tpm/tpm.cpp:"), std::string::npos) << error_log_text();
	EXPECT_TRUE(fw::tcg::calls(Service::tcg2).empty());
	EXPECT_EQ(fallback_should_prefer_reset(), EFI_NOT_FOUND);
}

TEST_F(TpmTest, TaggedDataEventCarriesTheDescriptionAndItsZeroByte)
{
	fw::tcg::install(Service::tcg2);
	auto blob = bytes("the machine-owner list itself");

	EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), EFI_SUCCESS);

	const auto &calls = fw::tcg::calls(Service::tcg2);
	ASSERT_EQ(calls.size(), 1u);
	// "MokList" is 7 characters and its zero byte makes 8. The description is only the event; the
	// hash is taken over the blob, as the last check shows.
	expect_tcg2_shaped_head(calls[0], 14, EV_IPL_TYPE, 8);
	EXPECT_EQ(calls[0].event, std::vector<uint8_t>({'M', 'o', 'k', 'L', 'i', 's', 't', 0}));
	EXPECT_EQ(calls[0].flags, 0u);
	EXPECT_EQ(calls[0].hashed, blob);
}

// ---- TPM 1.2 --------------------------------------------------------------------------------

TEST_F(TpmTest, Tpm12ImageWithDigestExtendsTheGivenDigest)
{
	fw::tcg::install(Service::tpm12);
	auto image = pe_like_image();
	auto digest = sample_digest();
	auto path = file_device_path(u"\\grubx64.efi");

	EXPECT_EQ(tpm_log_pe(address(image.data()), image.size(), 0x1000,
			     reinterpret_cast<EFI_DEVICE_PATH *>(path.data()), digest.data(), 4),
		  EFI_SUCCESS);

	EXPECT_EQ(fw::tcg::last_capability_size(Service::tpm12), 12u);
	const auto &calls = fw::tcg::calls(Service::tpm12);
	ASSERT_EQ(calls.size(), 1u);
	const Call &c = calls[0];
	EXPECT_EQ(c.algorithm, ALG_SHA1);
	// With a digest supplied, no data is handed over at all. A non-zero address and length would
	// make the firmware hash the data instead of using the digest in the record.
	EXPECT_EQ(c.data_address, 0u);
	EXPECT_EQ(c.data_length, 0u);
	EXPECT_TRUE(c.hashed.empty()) << "the firmware hashes nothing";
	// TCG_PCR_EVENT: PCRIndex, EventType, Digest, EventSize, Event.
	ASSERT_EQ(c.record.size(), 32 + 32 + path.size());
	// The fixed part is 4 + 4 + 20 + 4 = 32 bytes, with the digest at 8 and the event size at 28.
	// The path here is 34 bytes, so EventSize is 66 and the whole record 98.
	EXPECT_EQ(load_le32(&c.record[0]), 4u);
	EXPECT_EQ(load_le32(&c.record[4]), EV_BOOT_SERVICES_APPLICATION);
	EXPECT_EQ(slice(c.record, 8, 20), std::vector<uint8_t>(digest.begin(), digest.end()));
	EXPECT_EQ(load_le32(&c.record[28]), 32 + path.size());
	expect_image_event(c.event, image, 0x1000, path);
}

TEST_F(TpmTest, Tpm12DataEventIsHashedByTheFirmware)
{
	fw::tcg::install(Service::tpm12);
	auto blob = bytes("trusted certificate list");

	EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), EFI_SUCCESS);
	EXPECT_EQ(fallback_should_prefer_reset(), EFI_SUCCESS);

	const auto &calls = fw::tcg::calls(Service::tpm12);
	ASSERT_EQ(calls.size(), 1u);
	const Call &c = calls[0];
	EXPECT_EQ(c.algorithm, ALG_SHA1);
	EXPECT_EQ(c.hashed, blob);
	// The 32 fixed bytes and the 8 of the description make 40. The digest field stays zero because
	// the service fills it from the blob it hashes.
	ASSERT_EQ(c.record.size(), 40u);
	EXPECT_EQ(load_le32(&c.record[0]), 14u);
	EXPECT_EQ(load_le32(&c.record[4]), EV_IPL_TYPE);
	EXPECT_EQ(slice(c.record, 8, 20), std::vector<uint8_t>(20, 0)) << "left for the firmware";
	EXPECT_EQ(load_le32(&c.record[28]), 8u);
	EXPECT_EQ(c.event, std::vector<uint8_t>({'M', 'o', 'k', 'L', 'i', 's', 't', 0}));
}

// A TPM 1.2 that is there but cannot be used counts as absent.
TEST_F(TpmTest, UnusableTpm12CountsAsAbsent)
{
	struct Case {
		// Each arrange function changes a service that is already installed, so the loop calls it
		// after install().
		const char *what;
		std::function<void()> arrange;
	};
	const Case cases[] = {
		{"not present", [] { fw::tcg::set_present(Service::tpm12, false); }},
		{"deactivated", [] { fw::tcg::set_deactivated(true); }},
		{"status check fails", [] { fw::tcg::fail_capability(Service::tpm12, EFI_DEVICE_ERROR); }},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		fw::tcg::install(Service::tpm12);
		k.arrange();
		auto blob = bytes("data");
		EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), EFI_SUCCESS);
		EXPECT_EQ(fallback_should_prefer_reset(), EFI_NOT_FOUND);
		EXPECT_TRUE(fw::tcg::calls(Service::tpm12).empty());
		EXPECT_EQ(fw::console_text(), "");
	}
}

TEST_F(TpmTest, DefectiveTpm12IsReportedOnceThenIgnored)
{
	fw::tcg::install(Service::tpm12);
	fw::tcg::set_defective();
	auto image = pe_like_image();
	auto digest = sample_digest();
	auto blob = bytes("data");

	// The service answers EFI_UNSUPPORTED. The caller still gets EFI_SUCCESS, so a broken TPM does
	// not stop the boot, and tpm_defective is set. From then on the TPM counts as absent, which
	// the three calls below confirm.
	EXPECT_EQ(tpm_log_pe(address(image.data()), image.size(), 0, nullptr, digest.data(), 4), EFI_SUCCESS);
	EXPECT_TRUE(tpm_st.tpm_defective);
	EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), EFI_SUCCESS);
	EXPECT_EQ(measure(u"db", TEST_GUID, blob), EFI_SUCCESS);
	EXPECT_EQ(fallback_should_prefer_reset(), EFI_NOT_FOUND);

	EXPECT_EQ(fw::tcg::calls(Service::tpm12).size(), 1u) << "later events never reach it";
	EXPECT_EQ(fw::console_text(), "Could not write TPM event: Unsupported. Considering the TPM as defective.\n");
	EXPECT_EQ(occurrences(error_log_text(), "Considering the TPM as defective"), 1u);

	// The measured "db" and the logged report legitimately hold pool memory. Both must go before
	// the leak check, or it would count them.
	fw::tcg::forget_measurements();
	ClearErrors();
	expect_no_leaks(); // the refused event is released too
}

TEST_F(TpmTest, Tpm12OtherFailuresAreReturnedAndTheTpmStaysInUse)
{
	fw::tcg::install(Service::tpm12);
	fw::tcg::fail_call(Service::tpm12, 1, EFI_DEVICE_ERROR);
	auto blob = bytes("data");

	// A device error is passed on and leaves tpm_defective unset, unlike the EFI_UNSUPPORTED of a
	// defective TPM. The second event therefore still reaches the service, and logged() holds one
	// event after two calls.
	EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), EFI_DEVICE_ERROR);
	EXPECT_FALSE(tpm_st.tpm_defective);
	EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), EFI_SUCCESS);
	EXPECT_EQ(fw::tcg::logged(Service::tpm12).size(), 1u);
	EXPECT_EQ(fw::console_text(), "");
}

TEST_F(TpmTest, ReportsStayOffTheConsoleWhileTheProtocolIsServed)
{
	fw::tcg::install(Service::tpm12);
	fw::tcg::set_defective();
	// Quiet mode holds back the console output only. The report must still be in the error log,
	// where it can be read later.
	errlog_set_quiet(true);
	auto blob = bytes("data");

	EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), EFI_SUCCESS);
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_EQ(occurrences(error_log_text(), "Could not write TPM event: Unsupported."), 1u);
}

// ---- Confidential computing ---------------------------------------------------------------------

TEST_F(TpmTest, CcEventsUseTheMappedRegister)
{
	fw::tcg::install(Service::cc);
	auto image = pe_like_image();
	auto digest = sample_digest();

	EXPECT_EQ(tpm_log_pe(address(image.data()), image.size(), 0x2000, nullptr, digest.data(), 4), EFI_SUCCESS);
	EXPECT_EQ(measure(u"dbx", TEST_GUID, bytes("hash")), EFI_SUCCESS);
	EXPECT_EQ(fallback_should_prefer_reset(), EFI_NOT_FOUND) << "a CC service is not a TPM";

	const auto &calls = fw::tcg::calls(Service::cc);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].flags, FLAG_PE_COFF);
	EXPECT_EQ(calls[0].hashed, image);
	expect_tcg2_shaped_head(calls[0], fw::tcg::mr_index_for(4), EV_BOOT_SERVICES_APPLICATION, 32);
	expect_image_event(calls[0].event, image, 0x2000, {});

	EXPECT_EQ(calls[1].flags, 0u);
	// "dbx" is 3 characters and "hash" 4 bytes, so the event is 32 + 6 + 4 = 42 bytes.
	expect_tcg2_shaped_head(calls[1], fw::tcg::mr_index_for(7), EV_VARIABLE_AUTHORITY, 32 + 2 * 3 + 4);
	// If both registers mapped to the same index, the two checks above could not tell a mapped
	// index from a fixed one.
	EXPECT_NE(fw::tcg::mr_index_for(4), fw::tcg::mr_index_for(7));
}

TEST_F(TpmTest, CcAndTpmBothGetTheEventCcFirst)
{
	for (Service tpm : {Service::tcg2, Service::tpm12}) {
		SCOPED_TRACE(tpm == Service::tcg2 ? "TPM 2.0" : "TPM 1.2");
		// The second pass needs a machine without the first pass's services. InitializeLib() must
		// follow the reset because the library keeps global pointers to the system table and its
		// services.
		fw::reset();
		InitializeLib(fw::image_handle(), fw::system_table());
		fw::tcg::reset();
		fw::tcg::install(Service::cc);
		fw::tcg::install(tpm);
		auto blob = bytes("data");

		EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), EFI_SUCCESS);

		ASSERT_EQ(fw::tcg::calls(Service::cc).size(), 1u);
		ASSERT_EQ(fw::tcg::calls(tpm).size(), 1u);
		const Call &cc = fw::tcg::calls(Service::cc)[0];
		const Call &t = fw::tcg::calls(tpm)[0];
		// The sequence number is compared across two services, so it shows which of them was
		// called first. The event and the hashed data must agree, while the index is mapped for CC
		// and stays 14 for the TPM.
		EXPECT_LT(cc.sequence, t.sequence);
		EXPECT_EQ(cc.event, t.event);
		EXPECT_EQ(cc.hashed, t.hashed);
		EXPECT_EQ(cc.index, fw::tcg::mr_index_for(14));
		EXPECT_EQ(t.index, 14u);
	}
}

// A CC failure stops the event: the TPM does not get it either.
TEST_F(TpmTest, CcFailureKeepsTheEventFromTheTpm)
{
	struct Case {
		const char *what;
		std::function<void()> arrange;
		EFI_STATUS expected;
	};
	// The two failures surface differently: a failed mapping becomes EFI_NOT_FOUND whatever the
	// service answered, while a failed log call hands its own status back.
	const Case cases[] = {
		{"register mapping fails", [] { fw::tcg::fail_map_pcr(EFI_INVALID_PARAMETER); }, EFI_NOT_FOUND},
		{"logging fails", [] { fw::tcg::fail_call(Service::cc, 1, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		fw::tcg::reset();
		fw::reset();
		InitializeLib(fw::image_handle(), fw::system_table());
		fw::tcg::install(Service::cc);
		fw::tcg::install(Service::tcg2);
		k.arrange();
		auto blob = bytes("data");

		EXPECT_EQ(tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"), k.expected);
		// logged() is used here because the second case does make a CC call, which is refused. For
		// the TPM the stricter calls() must be empty: it is not even tried.
		EXPECT_TRUE(fw::tcg::logged(Service::cc).empty());
		EXPECT_TRUE(fw::tcg::calls(Service::tcg2).empty());
		EXPECT_EQ(fw::console_text(), "");
	}
	EXPECT_EQ(errlog_st.nerrs, 0u);
}

// ---- Measured-variable list ------------------------------------------------------------------

TEST_F(TpmTest, VariableRecordIsBothTheEventAndTheHashedData)
{
	fw::tcg::install(Service::tcg2);
	auto data = bytes("\x30\x82\x01\x0a certificate");

	EXPECT_EQ(measure(u"MokListRT", TEST_GUID, data), EFI_SUCCESS);

	const auto &calls = fw::tcg::calls(Service::tcg2);
	ASSERT_EQ(calls.size(), 1u);
	const Call &c = calls[0];
	// The name gives 2 * 9 = 18 bytes and the data 16, so the event is 66 bytes and Size 84.
	expect_tcg2_shaped_head(c, 7, EV_VARIABLE_AUTHORITY, 32 + 2 * 9 + data.size());
	expect_variable_record(c.event, TEST_GUID, u"MokListRT", data);
	EXPECT_EQ(c.hashed, c.event);
	EXPECT_EQ(c.flags, 0u);

	ASSERT_EQ(tpm_st.measuredcount, 1u);
	// The string is built from a bare pointer, so the stored name must end in a zero, although the
	// name in the event has none.
	EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(tpm_st.measureddata[0].name)), u"MokListRT");
	EXPECT_TRUE(fw::guid_equal(*tpm_st.measureddata[0].vendor_guid, TEST_GUID));
	ASSERT_EQ(tpm_st.measureddata[0].size, data.size());
	EXPECT_EQ(std::memcmp(tpm_st.measureddata[0].data, data.data(), data.size()), 0);
	EXPECT_NE(static_cast<void *>(tpm_st.measureddata[0].data), static_cast<void *>(data.data()))
		<< "the list keeps its own copy";
}

TEST_F(TpmTest, EachDistinctVariableIsMeasuredOnce)
{
	fw::tcg::install(Service::tcg2);
	// A variable is known by name, GUID and content together, each compared over its full length.
	// The rows with "d", "dbx" and "entry-on" would be taken for repeats if only a common prefix
	// were compared. Seven of the ten steps are new, so the list ends with seven entries.
	struct Step {
		const char16_t *name;
		const EFI_GUID *guid;
		std::string data;
		bool measured;
	};
	const Step steps[] = {
		{u"db", &TEST_GUID, "entry-one", true},  {u"db", &TEST_GUID, "entry-one", false}, // the same again
		{u"db", &TEST_GUID, "entry-two", true},  // same name, other content
		{u"db", &TEST_GUID, "entry-one", false}, // still remembered
		{u"db", &OTHER_GUID, "entry-one", true}, // other GUID
		{u"dbx", &TEST_GUID, "entry-one", true}, // name that extends another
		{u"d", &TEST_GUID, "entry-one", true},   // name that another extends
		{u"db", &TEST_GUID, "entry-on", true},   // content that another extends
		{u"db", &TEST_GUID, "", true},           // no content
		{u"db", &TEST_GUID, "", false},
	};
	size_t expected_events = 0;
	for (const Step &s : steps) {
		SCOPED_TRACE(fw::utf8(s.name) + " / " + s.data);
		auto data = bytes(s.data);
		EXPECT_EQ(measure(s.name, *s.guid, data), EFI_SUCCESS);
		if (s.measured) {
			expected_events++;
			// A missing event has to end the test here, since back() on an empty list is
			// undefined.
			ASSERT_EQ(fw::tcg::calls(Service::tcg2).size(), expected_events);
			expect_variable_record(fw::tcg::calls(Service::tcg2).back().event, *s.guid, s.name, data);
		}
		EXPECT_EQ(fw::tcg::calls(Service::tcg2).size(), expected_events);
	}
	EXPECT_EQ(tpm_st.measuredcount, expected_events);
}

TEST_F(TpmTest, FailedVariableMeasurementIsNotRemembered)
{
	fw::tcg::install(Service::tcg2);
	fw::tcg::fail_call(Service::tcg2, 1, EFI_DEVICE_ERROR);
	auto data = bytes("entry");

	// The variable joins the list only after its event was logged. If it were added first, the
	// retry would be taken for a repeat and never be measured.
	EXPECT_EQ(measure(u"db", TEST_GUID, data), EFI_DEVICE_ERROR);
	EXPECT_EQ(tpm_st.measuredcount, 0u);
	EXPECT_EQ(measure(u"db", TEST_GUID, data), EFI_SUCCESS) << "measured again next time";
	EXPECT_EQ(fw::tcg::logged(Service::tcg2).size(), 1u);
	EXPECT_EQ(tpm_st.measuredcount, 1u);
}

// ---- Allocation failures ----------------------------------------------------------------------

struct AllocationCase {
	const char *what;
	std::vector<Service> services;
	std::function<EFI_STATUS()> operation;
};

// Runs `operation` once cleanly to count its allocations, then fails each of them in
// turn: every failure is EFI_OUT_OF_RESOURCES and leaves nothing behind.
TEST_F(TpmTest, AllocationFailuresLeakNothing)
{
	// These are static so that the lambdas can use them without capturing anything.
	static auto image = pe_like_image();
	static auto digest = sample_digest();
	static auto path = file_device_path(u"\\grubx64.efi");
	static auto blob = bytes("data");
	auto log_pe = [] {
		return tpm_log_pe(address(image.data()), image.size(), 0,
				  reinterpret_cast<EFI_DEVICE_PATH *>(path.data()), digest.data(), 4);
	};
	auto log_event = [] { return tpm_log_event(address(blob.data()), blob.size(), 14, "MokList"); };
	auto measure_var = [] { return measure(u"MokListXRT", TEST_GUID, blob); };
	const AllocationCase cases[] = {
		{"image, TPM 2.0", {Service::tcg2}, log_pe},
		{"image, TPM 1.2", {Service::tpm12}, log_pe},
		{"image, CC and TPM 2.0", {Service::cc, Service::tcg2}, log_pe},
		{"image, no service", {}, log_pe},
		{"tagged data, CC and TPM 1.2", {Service::cc, Service::tpm12}, log_event},
		{"variable, TPM 2.0", {Service::tcg2}, measure_var},
		{"variable, no service", {}, measure_var},
	};
	for (const AllocationCase &k : cases) {
		SCOPED_TRACE(k.what);
		// The list and the log are emptied while the pool that holds them is still in place, and
		// only then is the machine replaced. The baseline is read last, so whatever the installs
		// allocate is not taken for a leak.
		auto fresh_machine = [&] {
			fw::tcg::forget_measurements();
			ClearErrors();
			fw::reset();
			InitializeLib(fw::image_handle(), fw::system_table());
			fw::tcg::reset();
			for (Service s : k.services)
				fw::tcg::install(s);
			baseline_pool = fw::live_pool_allocations();
		};

		fresh_machine();
		uint64_t before = fw::allocation_count();
		ASSERT_EQ(k.operation(), EFI_SUCCESS);
		uint64_t needed = fw::allocation_count() - before;
		// With a count of zero the loop below would not run, and the case would pass without
		// testing anything.
		ASSERT_GT(needed, 0u);

		// Each round repeats the operation from the same starting state, so its nth allocation is
		// the same one each time. If three are needed, three rounds fail the first, the second and
		// the third.
		for (uint64_t n = 1; n <= needed; n++) {
			SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(needed));
			fresh_machine();
			fw::fail_allocation(n); // counted from here on
			EXPECT_EQ(k.operation(), EFI_OUT_OF_RESOURCES);
			fw::stop_failing_allocations();
			EXPECT_EQ(tpm_st.measuredcount, 0u);
			// The failure may have been logged, and those strings live in the pool as well, so
			// they are released before the leak check.
			ClearErrors();
			expect_no_leaks();
		}
	}
}

TEST_F(TpmTest, AllocationFailureMessages)
{
	struct Case {
		// The number of the allocation that fails: the image event is allocated first and the
		// record around it second, so each number brings its own message.
		uint64_t failing;
		const char *message;
	};
	const Case cases[] = {
		{1, "Unable to allocate image load event structure\n"},
		{2, "Unable to allocate event structure\n"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.message);
		ClearErrors();
		fw::reset();
		InitializeLib(fw::image_handle(), fw::system_table());
		fw::tcg::reset();
		fw::tcg::install(Service::tcg2);
		auto image = pe_like_image();

		fw::fail_allocation(k.failing);
		EXPECT_EQ(tpm_log_pe(address(image.data()), image.size(), 0, nullptr, nullptr, 4), EFI_OUT_OF_RESOURCES);
		EXPECT_EQ(fw::console_text(), k.message);
		// The message ends in "\n" but the log has "\r\n" there, so the exact text must not be
		// found. nerrs counts strings, two for each entry, so 2 means one report.
		EXPECT_EQ(occurrences(error_log_text(), k.message), 0u) << "the log keeps CR LF";
		EXPECT_EQ(errlog_st.nerrs, 2u);
		EXPECT_TRUE(fw::tcg::calls(Service::tcg2).empty());
	}
	ClearErrors();
}

} // namespace
