// SPDX-License-Identifier: BSD-2-Clause
// Throughput of the Authenticode digest (generate_hash) against the one-pass limit of
// the digest library it is linked with: SHA-256 alone, SHA-1 alone, and both fed from
// the same 64 KiB pieces as generate_hash feeds them. The same program is linked three
// ways (tests/bench/tests.cmake): with the image's own libcrypto objects, assembly and
// C-only, and with the host's. Every measure runs once per round, the rounds
// interleave the measures, and each is reported as the min and median of its rounds.
//
//   build/tests/bench/vorn_digest_bench_asm [ROUNDS]

#include "host/firmware/firmware.h"
#include "tests/unit/pe_builder.h"

#include "pe/pe.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// VORN_DIGEST_VARIANT: asm or c for the image's library, unset for the host's.
#define VORN_STRING_(x) #x
#define VORN_STRING(x) VORN_STRING_(x)
#ifdef VORN_DIGEST_VARIANT
#define VORN_DIGEST_LIBRARY "image libcrypto (" VORN_STRING(VORN_DIGEST_VARIANT) ")"
// The CPU capability probe: the image reaches it through OPENSSL_init_crypto, which
// would drag the whole library in here. The host's library runs it as it is loaded.
extern "C" void OPENSSL_cpuid_setup(void);
#else
#define VORN_DIGEST_LIBRARY "host libcrypto"
#endif

namespace {

constexpr size_t MiB = 1u << 20;
constexpr size_t PIECE = 64 * 1024; // generate_hash's piece size (pe/hash.cpp)

// A 64 MiB image, larger than the caches: a small code section and one large data section.
std::vector<uint8_t> large_image()
{
	pe_builder::Image img;
	img.sections.push_back(pe_builder::Section{
		.name = ".text", .data = pe_builder::pattern(0x10000, 1), .characteristics = 0x60000020});
	img.sections.push_back(
		pe_builder::Section{.name = ".data", .data = pe_builder::pattern(64 * MiB - 0x10000 - 0x400, 2)});
	return img.build();
}

void put_le32(std::vector<uint8_t> &f, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The same image with a certificate table at its end, as a signed image has one: the
// digest leaves the table out. Its contents are never parsed by generate_hash.
std::vector<uint8_t> with_certificate_table(std::vector<uint8_t> f)
{
	f.resize((f.size() + 7) & ~size_t{7}, 0);
	const uint32_t table = static_cast<uint32_t>(f.size()), size = 0x800;
	f.resize(f.size() + size, 0x5a);
	uint32_t e_lfanew = f[0x3c] | f[0x3d] << 8 | f[0x3e] << 16 | uint32_t{f[0x3f]} << 24;
	size_t secdir = e_lfanew + 24 + 112 + 4 * 8; // PE32+ data directory 4
	put_le32(f, secdir, table);
	put_le32(f, secdir + 4, size);
	return f;
}

struct Measure {
	std::string name;
	size_t bytes;
	std::function<bool()> run;
	std::vector<double> seconds;
};

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mbps(size_t bytes, double seconds) { return bytes / seconds / 1e6; }

} // namespace

int main(int argc, char **argv)
{
	int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
	if (rounds < 1) {
		std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
		return 2;
	}
	fw::reset();
	InitializeLib(fw::image_handle(), fw::system_table());
#ifdef VORN_DIGEST_VARIANT
	OPENSSL_cpuid_setup();
#endif

	std::vector<uint8_t> plain = large_image();
	std::vector<uint8_t> signed_like = with_certificate_table(plain);
	image_context plain_context{}, signed_context{};
	if (EFI_ERROR(read_header(plain.data(), static_cast<UINT32>(plain.size()), &plain_context)) ||
	    EFI_ERROR(read_header(signed_like.data(), static_cast<UINT32>(signed_like.size()), &signed_context))) {
		std::fprintf(stderr, "read_header refused a bench image\n");
		return 1;
	}

	UINT8 sha256[32], sha1[20];
	auto hash = [&](std::vector<uint8_t> &file, image_context &context) {
		image_context c = context;
		return !EFI_ERROR(generate_hash(reinterpret_cast<char *>(file.data()), static_cast<UINT32>(file.size()),
						&c, sha256, sha1));
	};
	const uint8_t *bytes = plain.data();
	const size_t n = plain.size();
	std::vector<Measure> measures = {
		{"SHA-256 alone", n,
		 [&] {
			 SHA256_CTX c;
			 return SHA256_Init(&c) && SHA256_Update(&c, bytes, n) && SHA256_Final(sha256, &c);
		 }},
		{"SHA-1 alone", n,
		 [&] {
			 SHA_CTX c;
			 return SHA1_Init(&c) && SHA1_Update(&c, bytes, n) && SHA1_Final(sha1, &c);
		 }},
		{"both, one pass", n,
		 [&] {
			 SHA256_CTX a;
			 SHA_CTX b;
			 if (!SHA256_Init(&a) || !SHA1_Init(&b))
				 return false;
			 for (size_t at = 0; at < n; at += PIECE) {
				 size_t piece = std::min(PIECE, n - at);
				 if (!SHA256_Update(&a, bytes + at, piece) || !SHA1_Update(&b, bytes + at, piece))
					 return false;
			 }
			 return SHA256_Final(sha256, &a) && SHA1_Final(sha1, &b);
		 }},
		{"generate_hash", n, [&] { return hash(plain, plain_context); }},
		{"generate_hash, cert table", signed_like.size(), [&] { return hash(signed_like, signed_context); }},
	};

	for (int r = 0; r < rounds; r++) {
		for (Measure &m : measures) {
			auto start = std::chrono::steady_clock::now();
			bool ok = m.run();
			auto end = std::chrono::steady_clock::now();
			if (!ok) {
				std::fprintf(stderr, "%s failed\n", m.name.c_str());
				return 1;
			}
			m.seconds.push_back(std::chrono::duration<double>(end - start).count());
		}
	}

	std::printf("%s, %.0f MiB image, %d interleaved rounds (MB/s: best / median)\n", VORN_DIGEST_LIBRARY,
		    static_cast<double>(n) / MiB, rounds);
	for (const Measure &m : measures) {
		double best = *std::min_element(m.seconds.begin(), m.seconds.end());
		std::printf("  %-28s %7.0f / %7.0f\n", m.name.c_str(), mbps(m.bytes, best),
			    mbps(m.bytes, median(m.seconds)));
	}
	auto rate = [&](size_t i, bool best) {
		const Measure &m = measures[i];
		double s = best ? *std::min_element(m.seconds.begin(), m.seconds.end()) : median(m.seconds);
		return mbps(m.bytes, s);
	};
	for (bool best : {true, false}) {
		double limit = 1.0 / (1.0 / rate(0, best) + 1.0 / rate(1, best));
		std::printf("  %s: one-pass limit %.0f MB/s; generate_hash %.1f%% of it (%.1f%% with a table), "
			    "%.1f%% of both-in-one-pass\n",
			    best ? "best" : "median", limit, 100 * rate(3, best) / limit, 100 * rate(4, best) / limit,
			    100 * rate(3, best) / rate(2, best));
	}
	return 0;
}
