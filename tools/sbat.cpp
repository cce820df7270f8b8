// SPDX-License-Identifier: BSD-2-Clause
// vorn-tool sbat and levels: an image's .sbat records as the loader parses them, and the
// SbatLevel texts built into a vorn image.

#include "tools/command.h"
#include "tools/machine.h"

#include "lib/errlog.h"
#include "pe/pe.h"
#include "sbat/sbat.h"

#include <cstdio>
#include <cstring>

namespace vorn_tool {

namespace {

bool name_is_sbat(const UINT8 name[8]) { return std::memcmp(name, ".sbat\0\0\0", 8) == 0; }

} // namespace

int cmd_sbat(const Subcommand &self, const Arguments &args)
{
	Image image;
	if (int rc = open_image(self, args, image))
		return rc;
	const char *path = args.positional[0].c_str();

	// The loader's own search and parse, against a level that names no component:
	// every shape it refuses is refused here in its words, and nothing is revoked.
	char level[] = "vorn-tool-no-component,0\n";
	EFI_STATUS status = parse_sbat_var(&sbat_st.sbat_var, level);
	if (EFI_ERROR(status))
		return malformed(path, "parse_sbat_var", status);
	status = verify_buffer_sbat(image.data(), image.size(), &image.context);
	cleanup_sbat_var(&sbat_st.sbat_var);

	// verify_buffer_sbat has checked every header and the section's bounds.
	const uint8_t *section = nullptr;
	size_t section_size = 0;
	for (UINT16 i = 0; !EFI_ERROR(status) && i < image.context.NumberOfSections; i++) {
		EFI_IMAGE_SECTION_HEADER h{};
		if (load_section_header(image.context, i, &h) && name_is_sbat(h.Name) && h.SizeOfRawData != 0 &&
		    h.SizeOfRawData >= h.VirtualSize) {
			section = image.file.data() + h.PointerToRawData;
			section_size = h.SizeOfRawData;
		}
	}
	if (EFI_ERROR(status) && !section) {
		// Without a .sbat section the check refuses the image; say so plainly.
		if (errlog_st.nerrs == 0)
			return cli::fail(EXIT_REFUSED, "no-sbat-section", std::string(path) + " has no .sbat section");
	}
	if (EFI_ERROR(status)) {
		return cli::fail(EXIT_BAD_INPUT, std::string(path) + ": " + status_text(status), logged_messages());
	}

	std::vector<char> text(section, section + section_size);
	text.push_back(0);
	size_t n = 0;
	sbat_section_entries entries;
	status = parse_sbat_section(text.data(), text.size(), &n, &entries);
	if (EFI_ERROR(status)) {
		return cli::fail(EXIT_BAD_INPUT,
				 std::string(path) + ": Could not parse .sbat section data: " + status_text(status));
	}
	auto records = nlohmann::ordered_json::array();
	for (size_t i = 0; i < n; i++) {
		const sbat_section_entry &e = *entries[i];
		if (!cli::json())
			std::printf("%s,%s,%s,%s,%s,%s\n", e.component, e.generation, e.vendor, e.package, e.version,
				    e.url);
		records.push_back({{"component", e.component},
				   {"generation", e.generation},
				   {"vendor", e.vendor},
				   {"package", e.package},
				   {"version", e.version},
				   {"url", e.url}});
	}
	if (cli::json())
		cli::print_json({{"file", path}, {"records", records}});
	return 0;
}

// The SbatLevel texts built into a vorn image (or into this tool's own build): the
// automatic one start-up writes by default and the latest one SbatPolicy can ask for.
int cmd_levels(const Subcommand &self, const Arguments &args)
{
	if (args.positional.size() > 1)
		return subcommand_usage(self, stderr);
	machine::Loader loader = machine::own_loader();
	std::string why;
	if (args.positional.size() == 1 && !machine::read_loader(args.positional[0], loader, &why)) {
		return cli::fail(EXIT_BAD_INPUT, why);
	}
	// Each text as vorn parses it; one it refuses is malformed input.
	for (const std::string *text : {&loader.level_automatic, &loader.level_latest}) {
		sbat_var_list list{{&list.entries, &list.entries}, nullptr};
		EFI_STATUS status = parse_sbat_var(&list, text->c_str());
		cleanup_sbat_var(&list);
		if (EFI_ERROR(status)) {
			return cli::fail(EXIT_BAD_INPUT,
					 loader.source + ": a built-in level vorn cannot parse: " + status_text(status));
		}
	}
	if (cli::json()) {
		cli::print_json({{"loader", loader.source},
				 {"automatic", loader.level_automatic},
				 {"latest", loader.level_latest}});
		return 0;
	}
	std::printf("# automatic (written by default)\n%s", loader.level_automatic.c_str());
	if (loader.level_automatic.empty() || loader.level_automatic.back() != '\n')
		std::printf("\n");
	std::printf("# latest (SbatPolicy 1)\n%s", loader.level_latest.c_str());
	if (loader.level_latest.empty() || loader.level_latest.back() != '\n')
		std::printf("\n");
	return 0;
}

} // namespace vorn_tool
