// SPDX-License-Identifier: BSD-2-Clause
// The machine model's efivarfs import (tools/machine.cpp): the runtime mirrors vorn's own
// key-state import writes, copied as a running system sees them, read back to the
// boot-time key state they stand for, mirror by mirror, with the loader's deny list and
// the add-on lists taken off the key lists; and the copies vorn cannot have left.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"
#include "tools/machine.h"
#include "tools/varstore.h"

#include "base/siglist.h"
#include "base/vorn_lock.h"
#include "mok/mok.h"
#include "vorn/second_stage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;

std::vector<uint8_t> one_list(uint8_t fill, size_t entries)
{
	// A SHA-256 list whose entries are `fill`, fill+1, ...
	std::vector<uint8_t> out(28 + entries * 48, 0);
	std::memcpy(out.data(), &EFI_CERT_SHA256_GUID, 16);
	const UINT32 fields[3] = {static_cast<UINT32>(out.size()), 0, 48};
	std::memcpy(out.data() + 16, fields, sizeof fields);
	for (size_t i = 0; i < entries; i++)
		std::memset(out.data() + 28 + i * 48 + 16, fill + static_cast<int>(i), 32);
	return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

class EfivarsImport : public FirmwareTest {
protected:
	void SetUp() override
	{
		FirmwareTest::SetUp();
		char templ[] = "/tmp/vorn-efivars-XXXXXX";
		ASSERT_NE(mkdtemp(templ), nullptr);
		dir = templ;
	}
	void TearDown() override
	{
		if (DIR *d = opendir(dir.c_str())) {
			while (dirent *e = readdir(d))
				if (e->d_name[0] != '.')
					unlink((dir + "/" + e->d_name).c_str());
			closedir(d);
		}
		rmdir(dir.c_str());
		FirmwareTest::TearDown();
	}

	void write(const std::string &name, const EFI_GUID &guid, UINT32 attributes, const std::vector<uint8_t> &data)
	{
		varstore::Guid g;
		std::memcpy(g.data(), &guid, sizeof guid);
		std::ofstream out(dir + "/" + name + "-" + varstore::format_guid(g), std::ios::binary);
		out.write(reinterpret_cast<const char *>(&attributes), 4);
		out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
	}
	void remove(const std::string &name, const EFI_GUID &guid)
	{
		varstore::Guid g;
		std::memcpy(g.data(), &guid, sizeof guid);
		unlink((dir + "/" + name + "-" + varstore::format_guid(g)).c_str());
	}

	// The efivarfs view of the stand-in after vorn's import: every runtime variable.
	void copy_runtime_variables()
	{
		write("SecureBoot", global_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
		for (const fw::Variable &v : fw::variables())
			if (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS)
				write(fw::utf8(v.name), v.guid, v.attributes, v.data);
	}

	bool read(machine::State &state, std::string *error)
	{
		return machine::read_efivars(dir, state, error);
	}

	std::string dir;
};

std::optional<std::vector<uint8_t>> data_of(const machine::State &state, const char16_t *name)
{
	if (const machine::Variable *v = machine::find(state, name, VORN_LOCK_GUID))
		return v->data;
	return std::nullopt;
}

using Bytes = std::optional<std::vector<uint8_t>>;

// A boot-time key state, the built-in deny list and add-on lists vorn put in front of the
// key lists on that boot, and the state the import of the copy must give back (where it
// differs from the boot-time one).
struct RoundTrip {
	const char *name;
	std::map<std::u16string, std::vector<uint8_t>> boot_time;
	std::vector<uint8_t> vendor_dbx, addon_lists;
	std::map<std::u16string, Bytes> expected;
	bool assumed_trusted = false; // "MokListTrusted" taken as set from its absent mirror
};

void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.name; }

class EfivarsRoundTrip : public EfivarsImport, public testing::WithParamInterface<RoundTrip> {};

TEST_P(EfivarsRoundTrip, MirrorsReadBackAsTheStateVornImported)
{
	const RoundTrip &c = GetParam();
	for (const auto &[name, data] : c.boot_time)
		fw::put_variable(name, VORN_LOCK_GUID, NV_BS, data);
	std::vector<uint8_t> vendor = c.vendor_dbx, addons = c.addon_lists;
	mok_st.vendor_deauthorized_null = vendor.empty() ? nullptr : vendor.data();
	mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(vendor.size());
	// The add-on lists live in the pool as the add-on loader leaves them.
	if (!addons.empty()) {
		mok_st.user_cert = static_cast<UINT8 *>(AllocatePool(addons.size()));
		std::memcpy(mok_st.user_cert, addons.data(), addons.size());
		mok_st.user_cert_size = static_cast<UINT32>(addons.size());
	}
	ASSERT_EQ(import_mok_state(fw::image_handle(), start_image), EFI_SUCCESS);
	copy_runtime_variables();
	restart();

	machine::State state;
	std::string error;
	ASSERT_TRUE(read(state, &error)) << error;
	machine::Loader loader;
	loader.vendor_dbx = c.vendor_dbx;
	ASSERT_TRUE(machine::take_vendor_lists(state, loader, &error)) << error;
	// A start-up that loaded the same add-ons.
	if (!addons.empty()) {
		mok_st.user_cert = addons.data();
		mok_st.user_cert_size = static_cast<UINT32>(addons.size());
	}
	EXPECT_EQ(machine::take_addon_lists(state, &error),
		  addons.empty() ? machine::AddonLists::kept : machine::AddonLists::taken)
		<< error;
	mok_st.user_cert = nullptr;
	mok_st.user_cert_size = 0;

	for (const mok_state_variable *v = mok_st.mok_state_variables; v->name; v++) {
		const std::u16string name = reinterpret_cast<const char16_t *>(v->name);
		Bytes want = c.boot_time.count(name) ? Bytes(c.boot_time.at(name)) : std::nullopt;
		if (c.expected.count(name))
			want = c.expected.at(name);
		EXPECT_EQ(data_of(state, name.c_str()), want) << fw::utf8(name);
	}
	EXPECT_EQ(state.assumptions.size(), c.assumed_trusted ? 1u : 0u);
	EXPECT_TRUE(state.inexact.empty());
}

const std::vector<uint8_t> owner = one_list(0x10, 2), denied = one_list(0x40, 1), vendor_x = one_list(0x70, 3),
			   addon = one_list(0xa0, 1);

INSTANTIATE_TEST_SUITE_P(
	States, EfivarsRoundTrip,
	testing::Values(
		// Nothing set: placeholder lists stand for no list; "MokListTrustedRT" = 01 for
		// an unset "MokListTrusted".
		RoundTrip{"nothing", {}, {}, {}, {}},
		RoundTrip{"one_byte_settings",
			  {{u"MokSBState", {1}}, {u"MokDBState", {1}}, {u"MokPolicy", {1}},
			   {u"SbatLevel", bytes("sbat,1,2024010100\n")}},
			  {},
			  {},
			  {}},
		// A set "MokListTrusted" leaves no mirror; its contents are never read.
		RoundTrip{"trusted_set", {{u"MokListTrusted", {1}}}, {}, {}, {}, true},
		RoundTrip{"trusted_set_longer", {{u"MokListTrusted", {7, 7}}}, {}, {}, {{u"MokListTrusted", Bytes(std::vector<uint8_t>{1})}}, true},
		RoundTrip{"owner_lists", {{u"MokList", owner}, {u"MokListX", denied}}, {}, {}, {}},
		// The built-in deny list stands in front of "MokListX" in its mirror.
		RoundTrip{"vendor_deny_list", {{u"MokListX", denied}}, vendor_x, {}, {}},
		RoundTrip{"vendor_deny_list_alone", {}, vendor_x, {}, {}},
		// The add-on lists stand in front of "MokList" in its mirror.
		RoundTrip{"addon_lists", {{u"MokList", owner}}, {}, addon, {}},
		RoundTrip{"addon_lists_alone", {}, {}, addon, {}}),
	[](const testing::TestParamInfo<RoundTrip> &i) { return std::string(i.param.name); });

TEST_F(EfivarsImport, SplitKeyListIsJoinedAndNotedInexact)
{
	write("SecureBoot", global_guid, 6, {1});
	write("MokListRT", VORN_LOCK_GUID, 6, one_list(1, 1));
	write("MokListRT1", VORN_LOCK_GUID, 6, one_list(2, 1));
	write("MokListXRT", VORN_LOCK_GUID, 6, one_list(3, 1));
	machine::State state;
	std::string error;
	ASSERT_TRUE(read(state, &error)) << error;
	EXPECT_EQ(data_of(state, u"MokList"), Bytes(one_list(1, 1) + one_list(2, 1)));
	ASSERT_EQ(state.inexact.size(), 1u);
	EXPECT_EQ(state.inexact[0].first, u"MokList");
}

TEST_F(EfivarsImport, BootTimeVariableInTheCopyWinsOverItsMirror)
{
	write("SecureBoot", global_guid, 6, {1});
	write("MokListRT", VORN_LOCK_GUID, 6, one_list(1, 1));
	write("MokListXRT", VORN_LOCK_GUID, 6, one_list(3, 1));
	write("MokSBStateRT", VORN_LOCK_GUID, 6, {1});
	write("MokSBState", VORN_LOCK_GUID, 7, {0});
	machine::State state;
	std::string error;
	ASSERT_TRUE(read(state, &error)) << error;
	EXPECT_EQ(data_of(state, u"MokSBState"), Bytes(std::vector<uint8_t>{0}));
}

// Copies vorn cannot have left: what each lacks, or what a mirror holds otherwise.
struct BadCopy {
	const char *name;
	const char *drop;       // file left out of a complete copy
	Bytes trusted_rt;       // "MokListTrustedRT", or absent
	const char *error;
};

void PrintTo(const BadCopy &c, std::ostream *os) { *os << c.name; }

class EfivarsBadCopy : public EfivarsImport, public testing::WithParamInterface<BadCopy> {};

TEST_P(EfivarsBadCopy, IsRefusedWithTheReason)
{
	const BadCopy &c = GetParam();
	write("SecureBoot", global_guid, 6, {1});
	write("MokListRT", VORN_LOCK_GUID, 6, one_list(1, 1));
	write("MokListXRT", VORN_LOCK_GUID, 6, one_list(3, 1));
	if (c.trusted_rt)
		write("MokListTrustedRT", VORN_LOCK_GUID, 6, *c.trusted_rt);
	if (c.drop)
		remove(c.drop, std::string(c.drop) == "SecureBoot" ? global_guid : VORN_LOCK_GUID);
	machine::State state;
	std::string error;
	EXPECT_FALSE(read(state, &error));
	EXPECT_NE(error.find(c.error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
	Copies, EfivarsBadCopy,
	testing::Values(BadCopy{"no_secure_boot", "SecureBoot", std::nullopt, "no \"SecureBoot\" variable"},
			BadCopy{"no_mok_list", "MokListRT", std::nullopt, "no \"MokListRT\": vorn writes it at every boot"},
			BadCopy{"no_mok_list_x", "MokListXRT", std::nullopt, "no \"MokListXRT\""},
			BadCopy{"trusted_mirror_zero", nullptr, Bytes(std::vector<uint8_t>{0}), "other than the single byte 01"},
			BadCopy{"trusted_mirror_long", nullptr, Bytes(std::vector<uint8_t>{1, 1}), "holds 2 bytes other than"},
			BadCopy{"trusted_mirror_empty", nullptr, Bytes(std::vector<uint8_t>{}), "holds 0 bytes other than"}),
	[](const testing::TestParamInfo<BadCopy> &i) { return std::string(i.param.name); });

TEST_F(EfivarsImport, ListsNotBeginningWithTheLoadersOrTheAddOnsAreNotGuessed)
{
	write("SecureBoot", global_guid, 6, {1});
	write("MokListRT", VORN_LOCK_GUID, 6, owner);
	write("MokListXRT", VORN_LOCK_GUID, 6, denied);
	machine::State state;
	std::string error;
	ASSERT_TRUE(read(state, &error)) << error;
	machine::Loader loader;
	loader.vendor_dbx = vendor_x;
	EXPECT_FALSE(machine::take_vendor_lists(state, loader, &error));
	EXPECT_NE(error.find("does not begin with the built-in deny list"), std::string::npos) << error;
	std::vector<uint8_t> lists = addon;
	mok_st.user_cert = lists.data();
	mok_st.user_cert_size = static_cast<UINT32>(lists.size());
	EXPECT_EQ(machine::take_addon_lists(state, &error), machine::AddonLists::unknown);
	EXPECT_NE(error.find("certificate add-ons"), std::string::npos) << error;
	mok_st.user_cert = nullptr;
	mok_st.user_cert_size = 0;
	EXPECT_EQ(data_of(state, u"MokList"), Bytes(owner));
}

} // namespace
