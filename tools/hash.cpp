// SPDX-License-Identifier: BSD-2-Clause
// vorn-tool hash: the loader's Authenticode digests of an image, and the firmware's
// for an unsigned image with data after its last section.

#include "tools/command.h"

#include "pe/pe.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace vorn_tool {

int cmd_hash(const Subcommand &self, const Arguments &args)
{
	Image image;
	if (int rc = open_image(self, args, image))
		return rc;
	const char *path = args.positional[0].c_str();
	UINT8 sha256[SHA256_DIGEST_SIZE], sha1[SHA1_DIGEST_SIZE];
	tail_digests tail{};
	EFI_STATUS status = generate_hash(image.data(), image.size(), &image.context, sha256, sha1, &tail);
	if (EFI_ERROR(status))
		return malformed(path, "generate_hash", status);
	// The digests in the order they are printed: the text's name, then the JSON key
	// (verify --json's "digests" keys).
	struct Digest {
		const char *name, *key;
		std::string value;
	};
	std::vector<Digest> digests{{"sha256", "sha256", hex(sha256, sizeof sha256)},
				    {"sha1", "sha1", hex(sha1, sizeof sha1)}};
	if (tail.present) {
		digests.push_back({"sha256-with-trailing-data", "sha256_with_trailing_data",
				   hex(tail.sha256hash, sizeof tail.sha256hash)});
		digests.push_back(
			{"sha1-with-trailing-data", "sha1_with_trailing_data", hex(tail.sha1hash, sizeof tail.sha1hash)});
	}
	if (cli::json()) {
		nlohmann::ordered_json out;
		out["file"] = path;
		for (const Digest &d : digests)
			out["digests"][d.key] = d.value;
		out["trailing_data"] = tail.present;
		cli::print_json(out);
	} else {
		for (const Digest &d : digests)
			std::printf("%s %s\n", d.name, d.value.c_str());
	}
	if (tail.present && !cli::json())
		std::fprintf(stderr,
			     "vorn-tool: %s is unsigned and has data after its last section: \"sha256\" and \"sha1\" "
			     "leave that data out (vorn's own digest), the \"-with-trailing-data\" digests include it "
			     "(the firmware's digest, as signing tools compute it); vorn allows the image by either in "
			     "db or MokListRT and refuses it by either in dbx, MokListX or the vendor deny list\n",
			     path);
	return 0;
}

} // namespace vorn_tool
