// SPDX-License-Identifier: BSD-2-Clause
// The .vendor_cert section: cert_table at its start, then whatever its offsets and
// sizes point at. The input is the whole section. The vendor globals it yields are
// then used as start-up and verification use them: the deny list is walked with the
// digests and signature of the project's signed test image, and the certificate is
// shape-checked, EKU-checked and tried as the signer.

#include "tests/fuzz/harness.h"

#include "crypto/authenticode.h"
#include "crypto/x509.h"
#include "vorn/trust.h"
#include "vorn/vendor.h"
#include "mok/mok.h"

#include <cstring>

namespace {
constexpr size_t LARGEST_INPUT = 64u << 10;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The section always holds the table: the build puts it there.
	if (size < sizeof(cert_table_t) || size > LARGEST_INPUT)
		return -1;
	const auto &sig = fuzz::data_file("signature.bin");
	const auto &sha256 = fuzz::data_file("image.sha256");
	const auto &sha1 = fuzz::data_file("image.sha1");
	fuzz::run(data, size, [&] {
		fuzz::buffer section(data, size);
		fuzz::buffer cert(sig.data(), sig.size());

		read_vendor_cert_table(reinterpret_cast<const cert_table_t *>(section.data()), size);
		const auto base = reinterpret_cast<uintptr_t>(section.data());
		auto inside = [&](const UINT8 *p, UINT32 n) {
			auto a = reinterpret_cast<uintptr_t>(p);
			return n == 0 || (a >= base && a - base <= size && n <= size - (a - base));
		};
		if (!inside(mok_st.vendor_null, mok_st.vendor_null_size) ||
		    !inside(mok_st.vendor_deauthorized_null, mok_st.vendor_deauthorized_null_size))
			fuzz::fail("a vendor stretch reaches outside the section");

		const auto *win_cert = reinterpret_cast<const WIN_CERTIFICATE_EFI_PKCS *>(cert.data());
		check_denylist(win_cert, sha256.data(), sha1.data());
		if (mok_st.vendor_null_size) {
			if (verify_x509(mok_st.vendor_null, mok_st.vendor_null_size) &&
			    !verify_eku(mok_st.vendor_null, mok_st.vendor_null_size))
				AuthenticodeVerify(cert.data() + WIN_CERTIFICATE_HEADER_SIZE,
						   cert.size() - WIN_CERTIFICATE_HEADER_SIZE, mok_st.vendor_null,
						   mok_st.vendor_null_size, sha256.data(), sha256.size());
			drain_openssl_errors();
		}
		if (std::memcmp(section.data(), data, size) != 0)
			fuzz::fail("the section was modified");
	});
	return 0;
}
