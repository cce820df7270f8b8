// SPDX-License-Identifier: BSD-2-Clause
// Builds the host-runnable test images described in host_program.h.

#include "tests/unit/host_program.h"

#include "tests/unit/pe_builder.h"
#include "tests/unit/signed_fixtures.h"

#include <cstring>

namespace host_program {

// Makes PE images whose code jumps into a host function, signs them, and packs certificates into a
// signature database. signed_image writes what image builds to the fixture directory, runs sbsign
// on that file and reads the signed copy back. db_of runs sbsiglist once per certificate and joins
// the lists. Both return an empty vector when their tool exits non-zero, so a caller has to check
// for emptiness.
std::vector<uint8_t> image(entry_fn entry, size_t ballast)
{
	std::vector<uint8_t> code = {0xff, 0x25, 0x00, 0x00, 0x00, 0x00}; // jmp *0(%rip)
	const auto target = reinterpret_cast<uint64_t>(entry);
	// Least significant byte first, as x86-64 reads it: 0x1234 becomes 34 12 and six zero bytes,
	// right behind the six-byte jump.
	for (int i = 0; i < 8; i++)
		code.push_back(static_cast<uint8_t>(target >> (8 * i)));
	// The rest is filled with int3, so execution that strays past the stub traps.
	code.resize(0x200, 0xcc);

	static const char sbat_text[] = "sbat,1,SBAT Version,sbat,1,none\nvorn-test,1,vorn,vorn-test,1,none\n";
	pe_builder::Image img;
	img.entry_point = 0x1000;
	img.sections.push_back({.name = ".text", .data = code, .virtual_address = 0x1000, .characteristics = 0x60000020});
	std::vector<uint8_t> sbat(sbat_text, sbat_text + std::strlen(sbat_text));
	img.sections.push_back({.name = ".sbat", .data = sbat, .virtual_address = 0x2000, .characteristics = 0x40000040});
	if (ballast)
		img.sections.push_back({.name = ".data",
					.data = pe_builder::pattern(ballast, 3),
					.virtual_address = 0x3000,
					.characteristics = 0xc0000040});
	return img.build();
}

std::vector<uint8_t> signed_image(entry_fn entry, const std::string &name, const std::string &cert,
				  size_t ballast)
{
	namespace sf = signed_fixtures;
	const std::string in = pe_builder::fixture_dir() + "/program-" + name + ".efi";
	const std::string out = pe_builder::fixture_dir() + "/program-" + name + ".signed.efi";
	pe_builder::write_file(in, image(entry, ballast));
	const std::string key = sf::dir() + "/certs/" + cert + ".key";
	if (pe_builder::run("sbsign --key " + key + " --cert " + sf::cert_pem_path(cert) + " --output " + out + " " +
			    in + " >/dev/null 2>&1") != 0)
		return {};
	return pe_builder::read_file(out);
}

std::vector<uint8_t> db_of(const std::vector<std::string> &certs)
{
	std::vector<uint8_t> db;
	for (const auto &cert : certs) {
		const std::string out = pe_builder::fixture_dir() + "/db-" + cert + ".esl";
		if (pe_builder::run("sbsiglist --owner 4f0d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f --type x509 --output " + out +
				    " " + signed_fixtures::cert_der_path(cert)) != 0)
			return {};
		auto list = pe_builder::read_file(out);
		// Lists follow the order of certs; no certificates at all gives an empty db, the same
		// value as a failure.
		db.insert(db.end(), list.begin(), list.end());
	}
	return db;
}

} // namespace host_program
