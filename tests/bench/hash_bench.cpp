// SPDX-License-Identifier: BSD-2-Clause
// Throughput of generate_hash over a 16 MiB image, beside what the same OpenSSL
// achieves on the same bytes with SHA-256 alone and SHA-1 alone. Feeding both digests
// from one pass can go no faster than 1 / (1/r256 + 1/r1); the summary line gives
// generate_hash as a share of that limit.
//
//   build/tests/bench/vorn_bench [--benchmark_min_time=1]

#include "host/firmware/firmware.h"
#include "tests/unit/pe_builder.h"

#include "lib/errlog.h"
#include "pe/pe.h"

#include <benchmark/benchmark.h>

#include "crypto/authenticode.h"
#include "tests/unit/signed_fixtures.h"
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// A 16 MiB image: a small code section and one large data section.
std::vector<uint8_t> &image()
{
	static std::vector<uint8_t> file = [] {
		pe_builder::Image img;
		img.sections.push_back(pe_builder::Section{
			.name = ".text", .data = pe_builder::pattern(0x10000, 1), .characteristics = 0x60000020});
		img.sections.push_back(pe_builder::Section{
			.name = ".data", .data = pe_builder::pattern((16u << 20) - 0x10000 - 0x400, 2)});
		return img.build();
	}();
	return file;
}

void BM_generate_hash(benchmark::State &state)
{
	std::vector<uint8_t> &file = image();
	auto *data = reinterpret_cast<char *>(file.data());
	auto size = static_cast<UINT32>(file.size());
	image_context context{};
	if (EFI_ERROR(read_header(data, size, &context))) {
		state.SkipWithError("read_header refused the image");
		return;
	}
	UINT8 sha256[32], sha1[20];
	for (auto _ : state) {
		EFI_STATUS status = generate_hash(data, size, &context, sha256, sha1);
		if (EFI_ERROR(status)) {
			state.SkipWithError("generate_hash failed");
			return;
		}
		benchmark::DoNotOptimize(sha256);
		benchmark::DoNotOptimize(sha1);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void openssl_digest(benchmark::State &state, const EVP_MD *md)
{
	std::vector<uint8_t> &file = image();
	uint8_t out[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	for (auto _ : state) {
		EVP_Digest(file.data(), file.size(), out, &n, md, nullptr);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}

void BM_openssl_sha256(benchmark::State &state) { openssl_digest(state, EVP_sha256()); }
void BM_openssl_sha1(benchmark::State &state) { openssl_digest(state, EVP_sha1()); }

BENCHMARK(BM_openssl_sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openssl_sha1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_generate_hash)->Unit(benchmark::kMillisecond);

// AuthenticodeVerify of the signature of a 16 MiB signed image (the signing fixtures'
// large.sbsign.efi) against the root of its chain: the per-signature cost of a
// verification, beside the digest it consumes.
void BM_AuthenticodeVerify(benchmark::State &state)
{
	std::vector<uint8_t> file = signed_fixtures::image("large.sbsign");
	std::vector<uint8_t> signature = signed_fixtures::first_signature("large.sbsign");
	std::vector<uint8_t> root = signed_fixtures::cert_der("root");
	image_context context{};
	UINT8 sha256[32], sha1[20];
	auto *data = reinterpret_cast<char *>(file.data());
	if (EFI_ERROR(read_header(data, static_cast<UINT32>(file.size()), &context)) ||
	    EFI_ERROR(generate_hash(data, static_cast<UINT32>(file.size()), &context, sha256, sha1))) {
		state.SkipWithError("the signed fixture does not parse");
		return;
	}
	for (auto _ : state) {
		bool ok = AuthenticodeVerify(signature.data(), signature.size(), root.data(), root.size(), sha256,
					     sizeof(sha256));
		if (!ok) {
			state.SkipWithError("AuthenticodeVerify refused the fixture");
			return;
		}
	}
}
BENCHMARK(BM_AuthenticodeVerify)->Unit(benchmark::kMillisecond);

// The console report, then the one-pass limit and generate_hash's share of it.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			auto it = run.counters.find("bytes_per_second");
			if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
				rates_[run.run_name.function_name] = it->second.value;
		}
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		double r256 = rates_["BM_openssl_sha256"], r1 = rates_["BM_openssl_sha1"];
		double ours = rates_["BM_generate_hash"];
		if (r256 <= 0 || r1 <= 0 || ours <= 0)
			return;
		double limit = 1.0 / (1.0 / r256 + 1.0 / r1);
		std::printf("\nSHA-256 %.0f MB/s, SHA-1 %.0f MB/s: one-pass limit %.0f MB/s\n", r256 / 1e6, r1 / 1e6,
			    limit / 1e6);
		std::printf("generate_hash %.0f MB/s = %.1f%% of the limit\n", ours / 1e6, 100.0 * ours / limit);
	}

private:
	std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv)
{
	fw::reset();
	InitializeLib(fw::image_handle(), fw::system_table());
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	SummaryReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
