// SPDX-License-Identifier: BSD-2-Clause
// AuthenticodeVerify, Pkcs7Verify, WrapPkcs7Data and X509VerifyCb against
// images signed by sbsign and osslsigncode, checked against the verdicts of
// those tools' own verifiers.

#include "crypto/authenticode.h"
#include "tests/unit/fixture.h"
#include "tests/unit/signed_fixtures.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace sf = signed_fixtures;

namespace {

class Authenticode : public FirmwareTest {};

// A copy of `v` in a heap block of exactly its size, so that any read past
// the end is caught by AddressSanitizer.
std::unique_ptr<uint8_t[]> exact_copy(const std::vector<uint8_t> &v)
{
	std::unique_ptr<uint8_t[]> p(new uint8_t[v.size() ? v.size() : 1]);
	if (!v.empty())
		memcpy(p.get(), v.data(), v.size());
	return p;
}

bool verify(const std::vector<uint8_t> &sig, const std::vector<uint8_t> &cert, const std::vector<uint8_t> &digest)
{
	auto s = exact_copy(sig);
	auto c = exact_copy(cert);
	auto d = exact_copy(digest);
	return AuthenticodeVerify(s.get(), sig.size(), c.get(), cert.size(), d.get(), digest.size());
}

bool pkcs7_verify(const std::vector<uint8_t> &p7, const std::vector<uint8_t> &cert, const std::vector<uint8_t> &content)
{
	auto s = exact_copy(p7);
	auto c = exact_copy(cert);
	auto d = exact_copy(content);
	return Pkcs7Verify(s.get(), p7.size(), c.get(), cert.size(), d.get(), content.size());
}

// The digest of `image_name` computed from the file by osslsigncode, in the
// algorithm of the digest the image's first signature carries.
std::vector<uint8_t> independent_digest(const std::string &image_name)
{
	auto carried = sf::carried_digest(sf::first_signature(image_name));
	return sf::file_digest(image_name, carried.size() == 20 ? "sha1" : "sha256");
}

// A whole page made unreadable: a pointer into it must never be dereferenced.
class guard_page {
public:
	guard_page()
	{
		size_ = size_t(sysconf(_SC_PAGESIZE));
		p_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	}
	~guard_page() { munmap(p_, size_); }
	const uint8_t *get() const { return static_cast<const uint8_t *>(p_); }
	size_t size() const { return size_; }

private:
	void *p_;
	size_t size_;
};

// How a verdict of sbverify relates to ours on one case.
enum class sbverify_is {
	same,
	// sbverify (as shipped with OpenSSL 3) accepts a signature whose chain does
	// not reach the certificate it was given at all; ours rejects. Not compared.
	laxer,
	// sbverify refuses what ours accepts: it knows only SHA-256 image digests and
	// holds the signer to the code-signing purpose.
	stricter,
};

struct verdict_case {
	const char *image;
	const char *cert;
	bool accepted;
	// Why osslsigncode verify -CAfile (full chain to CERT, validity times and
	// purpose checked) rejects a case ours accepts; null when the two agree.
	const char *osslsigncode_differs;
	sbverify_is sbverify;
};

constexpr const char *EXPIRED = "validity times are not checked";
constexpr const char *PARTIAL = "a chain may end at any trusted certificate";
constexpr const char *PURPOSE = "certificates may carry any purpose";

const verdict_case verdict_cases[] = {
	// The two signing tools, chain to the root.
	{"hello.sbsign", "root", true, nullptr, sbverify_is::same},
	{"hello.ossl", "root", true, nullptr, sbverify_is::same},
	{"hello.sha1", "root", true, nullptr, sbverify_is::stricter},
	{"hello.nested", "root", true, nullptr, sbverify_is::same},
	{"hello.none", "root", true, nullptr, sbverify_is::same},
	{"hello.codesign", "root", true, nullptr, sbverify_is::same},
	{"hello.module", "root", true, nullptr, sbverify_is::same},
	{"hello.mixed", "root", true, nullptr, sbverify_is::same},
	{"hello.self", "self-signer", true, nullptr, sbverify_is::same},
	// Deliberate differences: expired signer; a chain that ends below the root.
	{"hello.expired", "root", true, EXPIRED, sbverify_is::same},
	{"hello.expired", "signer-expired", true, EXPIRED, sbverify_is::same},
	{"hello.sbsign", "intermediate", true, PARTIAL, sbverify_is::same},
	{"hello.ossl", "intermediate", true, PARTIAL, sbverify_is::same},
	{"hello.sha1", "intermediate", true, PARTIAL, sbverify_is::stricter},
	{"hello.sbsign", "signer", true, PARTIAL, sbverify_is::same},
	{"hello.module", "eku-module", true, PARTIAL, sbverify_is::same},
	{"hello.other", "root", true, PURPOSE, sbverify_is::stricter},
	// Rejections.
	{"hello.sbsign", "other-root", false, nullptr, sbverify_is::laxer},
	{"hello.ossl", "self-signer", false, nullptr, sbverify_is::laxer},
	{"hello.sbsign", "signer-expired", false, nullptr, sbverify_is::laxer},
	{"hello.codesign", "signer", false, nullptr, sbverify_is::laxer},
	// The nested signature is not the one checked.
	{"hello.nested", "eku-module", false, nullptr, sbverify_is::laxer},
	{"hello.self", "root", false, nullptr, sbverify_is::same},
	{"hello.self", "other-root", false, nullptr, sbverify_is::same},
	{"hello.tampered", "root", false, nullptr, sbverify_is::same},
	{"hello.tampered", "signer", false, nullptr, sbverify_is::same},
};

} // namespace

TEST_F(Authenticode, FixtureDigestsMatchOsslsigncode)
{
	// The digest each signature carries is the one osslsigncode computes from the
	// signed file, except where the file was changed after signing.
	for (const char *image : {"hello.sbsign", "hello.ossl", "hello.sha1", "hello.nested", "hello.expired",
				  "hello.other", "hello.self", "large.sbsign"}) {
		SCOPED_TRACE(image);
		auto digest = independent_digest(image);
		EXPECT_FALSE(digest.empty());
		EXPECT_EQ(sf::carried_digest(sf::first_signature(image)), digest);
	}
	EXPECT_EQ(sf::carried_digest(sf::first_signature("hello.sha1")).size(), 20u);
	EXPECT_NE(sf::carried_digest(sf::first_signature("hello.tampered")), independent_digest("hello.tampered"));
}

TEST_F(Authenticode, VerdictsAgreeWithIndependentVerifiers)
{
	for (const auto &c : verdict_cases) {
		SCOPED_TRACE(std::string(c.image) + " trusting " + c.cert);
		bool ours = verify(sf::first_signature(c.image), sf::cert_der(c.cert), independent_digest(c.image));
		EXPECT_EQ(ours, c.accepted);

		bool strict = sf::osslsigncode_accepts(c.cert, c.image);
		if (c.osslsigncode_differs) {
			EXPECT_TRUE(c.accepted);
			EXPECT_FALSE(strict) << "expected osslsigncode to refuse: " << c.osslsigncode_differs;
		} else {
			EXPECT_EQ(strict, ours) << "osslsigncode disagrees";
		}

		bool sb = sf::sbverify_accepts(c.cert, c.image);
		switch (c.sbverify) {
		case sbverify_is::same:
			EXPECT_EQ(sb, ours) << "sbverify disagrees";
			break;
		case sbverify_is::stricter:
			EXPECT_TRUE(ours);
			EXPECT_FALSE(sb);
			break;
		case sbverify_is::laxer:
			EXPECT_FALSE(ours);
			break;
		}
	}
	expect_no_leaks();
}

TEST_F(Authenticode, LargeImageVerifies)
{
	EXPECT_TRUE(verify(sf::first_signature("large.sbsign"), sf::cert_der("root"), independent_digest("large.sbsign")));
	EXPECT_TRUE(sf::sbverify_accepts("root", "large.sbsign"));
}

TEST_F(Authenticode, DetachedSignatureFilesVerifyOverTheUnsignedImage)
{
	// sbsign --detached and osslsigncode extract-signature give the same
	// ContentInfo that an embedded signature holds; the digest is that of the
	// unsigned file.
	auto digest = sf::file_digest("hello", "sha256");
	ASSERT_EQ(digest.size(), 32u);
	for (const char *file : {"hello.sbsign.p7", "hello.ossl.p7"}) {
		SCOPED_TRACE(file);
		auto p7 = sf::read_file(sf::dir() + "/detached/" + file);
		EXPECT_TRUE(verify(p7, sf::cert_der("root"), digest));
		EXPECT_FALSE(verify(p7, sf::cert_der("other-root"), digest));
	}
	EXPECT_TRUE(sf::run_quietly("sbverify --cert '" + sf::cert_pem_path("root") + "' --detached '" + sf::dir() +
				    "/detached/hello.sbsign.p7' '" + sf::image_path("hello") + "'"));
}

TEST_F(Authenticode, SignatureWithoutContentFails)
{
	// A PKCS#7 made with openssl cms -sign carries no content: Pkcs7Verify checks
	// it over the content given, AuthenticodeVerify has no digest to compare.
	auto p7 = sf::read_file(sf::dir() + "/detached/content.p7");
	auto content = sf::read_file(sf::dir() + "/detached/content.bin");
	auto root = sf::cert_der("root");
	EXPECT_TRUE(pkcs7_verify(p7, root, content));
	EXPECT_TRUE(sf::run_quietly("openssl cms -verify -binary -inform DER -in '" + sf::dir() +
				    "/detached/content.p7' -content '" + sf::dir() +
				    "/detached/content.bin' -CAfile '" + sf::cert_pem_path("root") + "' -purpose any"));
	auto changed = content;
	changed[0] ^= 1;
	EXPECT_FALSE(pkcs7_verify(p7, root, changed));
	EXPECT_FALSE(verify(p7, root, std::vector<uint8_t>(content.end() - 32, content.end())));
	EXPECT_FALSE(verify(p7, root, sf::file_digest("hello", "sha256")));
	expect_no_leaks();
}

TEST_F(Authenticode, DigestMismatchFailsBeforeTheCertificateIsRead)
{
	auto sig = sf::first_signature("hello.sbsign");
	auto digest = independent_digest("hello.sbsign");
	ASSERT_EQ(digest.size(), 32u);
	// The trusted certificate points at an unreadable page: touching it would crash.
	guard_page cert;
	auto s = exact_copy(sig);
	auto check = [&](const std::vector<uint8_t> &d) {
		auto dp = exact_copy(d);
		return AuthenticodeVerify(s.get(), sig.size(), cert.get(), cert.size(), dp.get(), d.size());
	};
	for (size_t i : {size_t(0), size_t(15), size_t(31)}) {
		auto wrong = digest;
		wrong[i] ^= 0x80;
		EXPECT_FALSE(check(wrong)) << "digest byte " << i;
	}
	// The SHA-1 digest of the same file is not what a SHA-256 signature carries.
	EXPECT_FALSE(check(sf::file_digest("hello.sbsign", "sha1")));
	// Longer than the whole content.
	EXPECT_FALSE(check(std::vector<uint8_t>(4096, 0)));
	// With the right digest the certificate is needed, and a real one verifies.
	EXPECT_TRUE(verify(sig, sf::cert_der("root"), digest));
}

TEST_F(Authenticode, MissingOrOversizedArgumentsFail)
{
	auto sig = sf::first_signature("hello.sbsign");
	auto cert = sf::cert_der("root");
	auto digest = independent_digest("hello.sbsign");
	const UINTN too_long = UINTN(1) << 31;
	EXPECT_FALSE(AuthenticodeVerify(nullptr, sig.size(), cert.data(), cert.size(), digest.data(), 32));
	EXPECT_FALSE(AuthenticodeVerify(sig.data(), sig.size(), nullptr, cert.size(), digest.data(), 32));
	EXPECT_FALSE(AuthenticodeVerify(sig.data(), sig.size(), cert.data(), cert.size(), nullptr, 32));
	EXPECT_FALSE(AuthenticodeVerify(sig.data(), sig.size(), cert.data(), cert.size(), digest.data(), 0));
	EXPECT_FALSE(AuthenticodeVerify(sig.data(), too_long, cert.data(), cert.size(), digest.data(), 32));
	EXPECT_FALSE(AuthenticodeVerify(sig.data(), sig.size(), cert.data(), too_long, digest.data(), 32));
	EXPECT_FALSE(AuthenticodeVerify(sig.data(), sig.size(), cert.data(), cert.size(), digest.data(), too_long));
	EXPECT_FALSE(Pkcs7Verify(sig.data(), sig.size(), cert.data(), cert.size(), nullptr, 0));
	EXPECT_FALSE(Pkcs7Verify(sig.data(), too_long, cert.data(), cert.size(), sig.data(), 1));
	EXPECT_FALSE(verify(sig, std::vector<uint8_t>(cert.begin(), cert.end() - 1), digest));
	EXPECT_FALSE(verify(sig, std::vector<uint8_t>{0x30, 0x00}, digest));
	EXPECT_TRUE(verify(sig, cert, digest));
}

TEST_F(Authenticode, EveryTruncationAndByteChangeFailsCleanly)
{
	// Each prefix of a good signature, and each single-byte change of it, held in
	// a block of exactly its length: rejected, with no read past the end.
	auto sig = sf::first_signature("hello.sbsign");
	auto cert = sf::cert_der("root");
	auto digest = independent_digest("hello.sbsign");
	ASSERT_TRUE(verify(sig, cert, digest));
	for (size_t n = 0; n < sig.size(); n++)
		ASSERT_FALSE(verify(std::vector<uint8_t>(sig.begin(), sig.begin() + n), cert, digest)) << n;
	// The library tolerates changes to some fields no signature covers (version
	// numbers, algorithm parameters); changes to the signed content or to the
	// signature value must never pass.
	const uint8_t spc_oid[] = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
	auto oid = std::search(sig.begin(), sig.end(), std::begin(spc_oid), std::end(spc_oid));
	ASSERT_NE(oid, sig.end());
	const size_t content_begin = size_t(oid - sig.begin()) + sizeof(spc_oid);
	// [0] with a one-byte length, holding the content SEQUENCE.
	ASSERT_LT(sig[content_begin + 1], 0x80);
	const size_t content_end = content_begin + 2 + sig[content_begin + 1];
	const size_t signature_begin = sig.size() - 256; // RSA-2048 signature, last in the blob
	for (size_t i = 0; i < sig.size(); i++) {
		auto changed = sig;
		changed[i] ^= 0x01;
		bool accepted = verify(changed, cert, digest);
		if ((i >= content_begin && i < content_end) || i >= signature_begin) {
			EXPECT_FALSE(accepted) << "change at offset " << i << " accepted";
		}
	}
	expect_no_leaks();
}

TEST_F(Authenticode, DigestComparisonStaysInsideTheContent)
{
	// The digest closes the content: a shorter digest that is its tail still
	// matches, anything longer than the content does not.
	auto sig = sf::first_signature("hello.sbsign");
	auto cert = sf::cert_der("root");
	auto digest = independent_digest("hello.sbsign");
	EXPECT_TRUE(verify(sig, cert, std::vector<uint8_t>(digest.end() - 8, digest.end())));
	EXPECT_FALSE(verify(sig, cert, std::vector<uint8_t>(digest.begin(), digest.end() - 8)));
	std::vector<uint8_t> longer(200, 0);
	std::copy(digest.begin(), digest.end(), longer.end() - 32);
	EXPECT_FALSE(verify(sig, cert, longer));
}

TEST_F(Authenticode, WrapsBareSignedDataIntoTheOriginalContentInfo)
{
	auto content_info = sf::first_signature("hello.sbsign");
	auto bare = sf::bare_signed_data(content_info);
	ASSERT_GT(bare.size(), 256u);
	// Re-encoded by the library, the ContentInfo is the canonical DER form.
	auto canonical = content_info;
	canonical.resize(bare.size() + 19);

	auto input = exact_copy(bare);
	bool already = true;
	wrapped_pkcs7 out;
	UINTN out_size = 0;
	ASSERT_TRUE(WrapPkcs7Data(input.get(), bare.size(), &already, &out, &out_size));
	EXPECT_FALSE(already);
	ASSERT_EQ(out_size, bare.size() + 19);
	EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + out_size), canonical);

	// The made wrapper is released when the borrowed input takes its place.
	already = false;
	ASSERT_TRUE(WrapPkcs7Data(content_info.data(), content_info.size(), &already, &out, &out_size));
	EXPECT_TRUE(already);
	EXPECT_EQ(out.get(), content_info.data());
	EXPECT_EQ(out_size, content_info.size());

	// Pkcs7Verify takes either form.
	auto p7 = sf::read_file(sf::dir() + "/detached/content.p7");
	auto content = sf::read_file(sf::dir() + "/detached/content.bin");
	EXPECT_TRUE(pkcs7_verify(sf::bare_signed_data(p7), sf::cert_der("root"), content));
	expect_no_leaks();
}

// The signature check verifies the SignedData it decoded for the digest only when its
// bytes are the ContentInfo that Pkcs7Verify would take as they are; the same
// ContentInfo with its outer length in three bytes decodes, but Pkcs7Verify wraps such
// bytes, and the check refuses them as Pkcs7Verify does.
TEST_F(Authenticode, SignaturesAreVerifiedAsPkcs7VerifyTakesTheirBytes)
{
	auto content_info = sf::first_signature("hello.sbsign");
	ASSERT_EQ(content_info[1], 0x82);
	std::vector<uint8_t> long_length = {0x30, 0x83, 0x00};
	long_length.insert(long_length.end(), content_info.begin() + 2, content_info.end());
	const uint8_t *p = long_length.data();
	PKCS7 *decoded = d2i_PKCS7(nullptr, &p, static_cast<long>(long_length.size()));
	ASSERT_NE(decoded, nullptr) << "the library decodes the longer length";
	PKCS7_free(decoded);

	auto cert = sf::cert_der("root");
	auto digest = independent_digest("hello.sbsign");
	EXPECT_TRUE(verify(content_info, cert, digest));
	EXPECT_FALSE(verify(long_length, cert, digest));
	expect_no_leaks();
}

TEST_F(Authenticode, WrapRefusesInputBeyondTwoByteLengths)
{
	struct {
		size_t length;
		bool wraps;
	} cases[] = {{0, true},     {1, true},      {16, true},     {17, true},     {65516, true},
		     {65520, true}, {65521, false}, {65535, false}, {65536, false}, {1u << 20, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.length);
		std::vector<uint8_t> data(c.length, 0x5a);
		auto input = exact_copy(data);
		bool already = true;
		wrapped_pkcs7 out;
		out.borrow(reinterpret_cast<const uint8_t *>(1));
		UINTN out_size = 7;
		ASSERT_EQ(WrapPkcs7Data(input.get(), c.length, &already, &out, &out_size), c.wraps);
		if (!c.wraps) {
			EXPECT_EQ(out.get(), reinterpret_cast<const uint8_t *>(1));
			EXPECT_EQ(out_size, 7u);
			continue;
		}
		EXPECT_FALSE(already);
		ASSERT_EQ(out_size, c.length + 19);
		// Both lengths decode to what follows them.
		const uint8_t *w = out.get();
		EXPECT_EQ(size_t(w[2]) << 8 | w[3], out_size - 4);
		EXPECT_EQ(size_t(w[17]) << 8 | w[18], c.length);
		out.reset();
	}
	expect_no_leaks();
}

TEST_F(Authenticode, SignaturesNearTheWrapLimitFailCleanly)
{
	// A bare SignedData followed by filler up to lengths around the limit: the
	// wrapper's inner length then claims more than the SignedData holds.
	auto bare = sf::bare_signed_data(sf::read_file(sf::dir() + "/detached/content.p7"));
	auto content = sf::read_file(sf::dir() + "/detached/content.bin");
	auto root = sf::cert_der("root");
	for (size_t length : {size_t(65516), size_t(65519), size_t(65520), size_t(65521), size_t(65535), size_t(65536)}) {
		SCOPED_TRACE(length);
		auto padded = bare;
		padded.resize(length, 0);
		EXPECT_FALSE(pkcs7_verify(padded, root, content));
		EXPECT_FALSE(verify(padded, root, std::vector<uint8_t>(32, 0)));
	}
	expect_no_leaks();
}

TEST_F(Authenticode, WrapFailsWhenMemoryRunsOut)
{
	std::vector<uint8_t> data(100, 1);
	bool already = true;
	wrapped_pkcs7 out;
	UINTN out_size = 0;
	fw::fail_allocation(1);
	EXPECT_FALSE(WrapPkcs7Data(data.data(), data.size(), &already, &out, &out_size));
	EXPECT_EQ(out.get(), nullptr);
	// Pkcs7Verify of a bare SignedData needs that buffer too.
	auto bare = sf::bare_signed_data(sf::read_file(sf::dir() + "/detached/content.p7"));
	auto content = sf::read_file(sf::dir() + "/detached/content.bin");
	fw::fail_allocation(1);
	EXPECT_FALSE(pkcs7_verify(bare, sf::cert_der("root"), content));
	expect_no_leaks();
}

namespace {

X509 *load_cert(const std::string &name)
{
	auto der = sf::cert_der(name);
	const unsigned char *p = der.data();
	return d2i_X509(nullptr, &p, long(der.size()));
}

struct callback_case {
	int error;
	const char *leaf;    // the certificate being verified
	const char *current; // the certificate at which the error arose
	int status;          // what the library passes in
	int expected;
};

// The store trusts only "intermediate".
const callback_case callback_cases[] = {
	{X509_V_ERR_CERT_NOT_YET_VALID, "signer", "signer", 0, 1},
	{X509_V_ERR_CERT_HAS_EXPIRED, "signer-expired", "signer-expired", 0, 1},
	{X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, "signer", "signer", 0, 1},
	{X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, "signer", "root", 0, 1},
	// Purpose: only a signer whose recognised usages are exactly code signing.
	{X509_V_ERR_INVALID_PURPOSE, "eku-codesign", "eku-codesign", 0, 1},
	{X509_V_ERR_INVALID_PURPOSE, "eku-module", "intermediate", 0, 1},
	{X509_V_ERR_INVALID_PURPOSE, "eku-mixed", "eku-mixed", 0, 0},
	{X509_V_ERR_INVALID_PURPOSE, "eku-other", "eku-other", 0, 0},
	{X509_V_ERR_INVALID_PURPOSE, "eku-none", "eku-none", 0, 0},
	{X509_V_ERR_INVALID_PURPOSE, "root", "root", 0, 0},
	// A missing issuer is tolerated only at a certificate the store holds.
	{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, "signer", "intermediate", 0, 1},
	{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "signer", "intermediate", 0, 1},
	{X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "signer", "intermediate", 0, 1},
	{X509_V_ERR_CERT_UNTRUSTED, "signer", "intermediate", 0, 1},
	{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, "signer", "signer", 0, 0},
	{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "signer", "root", 0, 0},
	{X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "signer", "other-root", 0, 0},
	{X509_V_ERR_CERT_UNTRUSTED, "signer", nullptr, 0, 0},
	// Anything else passes the library's status through.
	{X509_V_ERR_CERT_SIGNATURE_FAILURE, "signer", "intermediate", 0, 0},
	{X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self-signer", "self-signer", 0, 0},
	{X509_V_ERR_CERT_REVOKED, "signer", "signer", 0, 0},
	{X509_V_OK, "signer", "signer", 1, 1},
	{X509_V_OK, "signer", "signer", 0, 0},
};

} // namespace

TEST_F(Authenticode, VerifyCallbackToleratesOnlyItsListedErrors)
{
	X509 *trusted = load_cert("intermediate");
	ASSERT_NE(trusted, nullptr);
	X509_STORE *store = X509_STORE_new();
	ASSERT_TRUE(X509_STORE_add_cert(store, trusted));
	for (const auto &c : callback_cases) {
		SCOPED_TRACE(std::string(X509_verify_cert_error_string(c.error)) + ", leaf " + c.leaf + ", at " +
			     (c.current ? c.current : "(none)"));
		X509 *leaf = load_cert(c.leaf);
		X509 *current = c.current ? load_cert(c.current) : nullptr;
		X509_STORE_CTX *ctx = X509_STORE_CTX_new();
		ASSERT_TRUE(X509_STORE_CTX_init(ctx, store, leaf, nullptr));
		X509_STORE_CTX_set_error(ctx, c.error);
		X509_STORE_CTX_set_current_cert(ctx, current);
		EXPECT_EQ(X509VerifyCb(c.status, ctx), c.expected);
		X509_STORE_CTX_free(ctx);
		X509_free(current);
		X509_free(leaf);
	}
	EXPECT_EQ(X509VerifyCb(0, nullptr), 0);
	X509_STORE_free(store);
	X509_free(trusted);
}
