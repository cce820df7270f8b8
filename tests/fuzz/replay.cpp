// SPDX-License-Identifier: BSD-2-Clause
// Feeds files to a fuzz target's LLVMFuzzerTestOneInput once each, without libFuzzer:
// the ordinary (gcc, sanitizer) build replays the seed corpora and the saved inputs
// with it. Arguments are files or directories (their regular files, in name order); a
// directory that does not exist counts as empty. A fault aborts through the sanitizers.

#include "tests/fuzz/harness.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char **argv)
{
	std::vector<fs::path> files;
	for (int i = 1; i < argc; i++) {
		fs::path p(argv[i]);
		if (fs::is_directory(p)) {
			std::vector<fs::path> in_dir;
			for (const auto &e : fs::directory_iterator(p))
				if (e.is_regular_file() && e.path().filename().string()[0] != '.')
					in_dir.push_back(e.path());
			std::sort(in_dir.begin(), in_dir.end());
			files.insert(files.end(), in_dir.begin(), in_dir.end());
		} else if (fs::exists(p)) {
			files.push_back(p);
		}
	}
	for (const auto &f : files) {
		std::ifstream in(f, std::ios::binary);
		std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		// From an exactly sized heap copy, as libFuzzer hands its inputs.
		fuzz::buffer copy(bytes.data(), bytes.size());
		LLVMFuzzerTestOneInput(copy.data(), copy.size());
	}
	std::printf("replayed %zu inputs\n", files.size());
	return files.empty() ? 1 : 0;
}
