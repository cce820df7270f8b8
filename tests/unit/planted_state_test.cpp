// SPDX-License-Identifier: BSD-2-Clause
// Whatever the running system leaves in the store under vorn's names: every variable
// vorn reads at start-up, planted with each combination of attributes (a
// time-authenticated one too, which nothing but its own key can change or delete),
// must leave the machine bootable, every key of the owner's and every revocation in
// force: the start-up runs to the second stage, and from there an image the owner's
// "MokList" allows is allowed, an image in dbx, one in the owner's "MokListX" and a
// .sbat revoked by the stored SbatLevel are still refused; and the operating system
// either reads the owner's lists in their mirrors or is warned, on the console and in
// PCR 14, about the mirror it cannot read them from.

#include "tests/unit/fixture.h"
#include "tests/unit/host_program.h"
#include "tests/unit/support.h"

#include "host/firmware/exec_pages.h"
#include "host/firmware/tcg.h"

#include "lib/errlog.h"
#include "lib/variables.h"
#include "mok/mok.h"
#include "pe/pe.h"
#include "sbat/sbat.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "base/vorn_lock.h"
#include "vorn/vorn.h"

#include <stdexcept>
#include <string>

namespace {

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;

EFI_STATUS EFIAPI denied_by_dbx(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI denied_by_mok_list_x(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_ABORTED; }
EFI_STATUS EFIAPI allowed_by_mok_list(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_NOT_READY; }

// What the second stage found: whether it ran, and what vorn_lock and the level in
// force said of the revoked images.
struct Verdicts {
	int runs = 0;
	EFI_STATUS dbx = EFI_SUCCESS;
	EFI_STATUS mok_list_x = EFI_SUCCESS;
	EFI_STATUS mok_list = EFI_NOT_FOUND;
	EFI_STATUS sbat = EFI_SUCCESS;
	bool level_in_force = false;
};
Verdicts verdicts;
std::vector<uint8_t> dbx_image, mokx_image, mok_image;

EFI_STATUS ask(vorn_lock *lock, std::vector<uint8_t> image)
{
	return lock->verify(image.data(), static_cast<UINT32>(image.size()));
}

EFI_STATUS EFIAPI second_stage(EFI_HANDLE, EFI_SYSTEM_TABLE *)
{
	verdicts.runs++;
	EFI_GUID guid = VORN_LOCK_GUID;
	vorn_lock *lock = nullptr;
	if (EFI_ERROR(BS->LocateProtocol(&guid, nullptr, reinterpret_cast<void **>(&lock))) || !lock)
		return EFI_NOT_FOUND;
	verdicts.dbx = ask(lock, dbx_image);
	verdicts.mok_list_x = ask(lock, mokx_image);
	verdicts.mok_list = ask(lock, mok_image);
	std::string revoked = "sbat,1,SBAT Version,sbat,1,-\ncomponent,1,vendor,package,1,-\n";
	verdicts.sbat = verify_sbat_section(revoked.data(), revoked.size());
	verdicts.level_in_force = !list_empty(&sbat_st.sbat_var.entries);
	return EFI_SUCCESS;
}

// The variables vorn reads at start-up under its own GUID: the key state, its mirrors
// and continuation pieces, the key-change requests, the SBAT and SkuSiPolicy ones and
// the debug switches.
const char16_t *const read_at_start_up[] = {
	u"MokList",     u"MokListX",     u"MokSBState",      u"MokDBState",        u"SbatLevel",
	u"MokListTrusted", u"MokPolicy", u"MokListRT",       u"MokListRT1",        u"MokListRT2",
	u"MokListXRT",  u"MokListXRT1",  u"MokSBStateRT",    u"MokIgnoreDB",       u"SbatLevelRT",
	u"MokListTrustedRT", u"MokPolicyRT", u"MokNew",      u"MokSB",             u"MokPW",
	u"MokAuth",     u"MokDel",       u"MokDB",           u"MokXNew",           u"MokXDel",
	u"MokXAuth",    u"MokListTrustedNew", u"SbatPolicy", u"SSPPolicy",         u"SkuSiPolicyVersion",
	u"SkuSiPolicyUpdateSigners", u"VORN_DEBUG", u"VORN_VERBOSE", u"VornRetainProtocol",
};

// The data of the `index`-th entry of the MoK configuration table.
std::vector<uint8_t> table_entry(size_t index)
{
	const auto *p = static_cast<const uint8_t *>(fw::configuration_table(MOK_VARIABLE_STORE));
	if (!p)
		return {};
	size_t at = 0;
	for (size_t i = 0;; i++) {
		const UINT64 size = vorn::load_le64(p + at + MOK_CONFIG_NAME_SIZE);
		if (size == 0)
			return {};
		if (i == index)
			return std::vector<uint8_t>(p + at + MOK_CONFIG_HEADER_SIZE, p + at + MOK_CONFIG_HEADER_SIZE + size);
		at += MOK_CONFIG_HEADER_SIZE + size;
	}
}

// What the operating system reads of a key list: the mirror `rtname` holds what the
// configuration table publishes (its `index`-th entry), or the console names the mirror
// in a warning and PCR 14 holds the event for it.
void expect_mirror_or_warning(const std::u16string &rtname, size_t index)
{
	const std::vector<uint8_t> published = table_entry(index);
	EXPECT_FALSE(published.empty()) << fw::utf8(rtname) << " is not in the configuration table";
	const fw::Variable *v = fw::find_variable(rtname, VORN_LOCK_GUID);
	if (v && v->data == published && v->attributes == (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))
		return;
	const std::string name = fw::utf8(rtname);
	EXPECT_TRUE(contains(fw::console_text(), "Warning: " + name + " could not be written"))
		<< name << " holds something else than the owner's lists, without a warning\n"
		<< fw::console_text();
	bool logged = false;
	for (const auto &call : fw::tcg::logged(fw::tcg::Service::tcg2))
		logged = logged || (call.index == 14 && std::string(call.event.begin(), call.event.end()) ==
								std::string(name + " could not be written") + '\0');
	EXPECT_TRUE(logged) << "PCR 14 holds no event for " << name;
}

class PlantedStateTest : public FirmwareTest {
protected:
	// Secure Boot on; the second stage allowed by its digest in db, two images revoked
	// by dbx and by the owner's MokListX, and a stored level that revokes "component".
	void machine()
	{
		restart();
		reset_vorn_globals();
		fw::use_executable_pages();
		EFI_HANDLE volume = fw::add_volume();
		fw::set_image_path(u"\\EFI\\vorn\\vornx64.efi", volume);
		std::vector<uint8_t> stage = host_program::image(second_stage);
		fw::add_file(volume, u"\\EFI\\vorn\\grubx64.efi", stage);
		fw::put_variable(u"SecureBoot", global_guid, 6, {1});
		fw::put_variable(u"SetupMode", global_guid, 6, {0});
		fw::put_variable(u"db", EFI_SECURE_BOOT_DB_GUID, 7, image_digest_list(stage));
		// The owner trusts it too, so that it starts while the owner ignores db, and an
		// image db does not know.
		fw::put_variable(u"MokList", VORN_LOCK_GUID, 3, image_digest_list(stage) + image_digest_list(mok_image));
		fw::put_variable(u"dbx", EFI_SECURE_BOOT_DB_GUID, 7, image_digest_list(dbx_image));
		fw::put_variable(u"MokListX", VORN_LOCK_GUID, 3, image_digest_list(mokx_image));
		std::string level = "sbat,1,2099010100\ncomponent,2\n";
		fw::put_variable(u"SbatLevel", VORN_LOCK_GUID, 3, std::vector<uint8_t>(level.begin(), level.end()));
		verdicts = {};
		fw::tcg::install(fw::tcg::Service::tcg2);
	}
	void TearDown() override
	{
		fw::tcg::forget_measurements();
		FirmwareTest::TearDown();
	}
};

TEST_F(PlantedStateTest, AnyPlantedVariableLeavesTheBootAndEveryRevocation)
{
	dbx_image = host_program::image(denied_by_dbx);
	mokx_image = host_program::image(denied_by_mok_list_x);
	mok_image = host_program::image(allowed_by_mok_list);
	const UINT32 attribute_sets[] = {1, 2, 3, 4, 5, 6, 7, TIME_AUTH};
	const std::vector<uint8_t> contents[] = {{1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
	for (const char16_t *name : read_at_start_up) {
		for (UINT32 attrs : attribute_sets) {
			for (const auto &content : contents) {
				std::string what;
				for (const char16_t *c = name; *c; c++)
					what += static_cast<char>(*c);
				SCOPED_TRACE(what + " attributes " + std::to_string(attrs) + " size " +
					     std::to_string(content.size()));
				fw::tcg::forget_measurements();
				machine();
				fw::put_variable(name, VORN_LOCK_GUID, attrs, content);
				// Nobody is at the console: no key is pressed, so an error box
				// (a one-shot policy of an unknown value, say) must close by itself.
				const std::u16string planted = name;
				bool stopped = false;
				try {
					efi_main(fw::image_handle(), fw::system_table());
				} catch (const fw::ResetRequested &) {
					stopped = true;
				} catch (const std::exception &e) {
					// A prompt waiting for a key the test never gives, say.
					ADD_FAILURE() << e.what() << "\n" << fw::console_text();
					continue;
				}
				EXPECT_FALSE(stopped) << fw::console_text();
				EXPECT_EQ(verdicts.runs, 1) << fw::console_text();
				if (stopped || verdicts.runs != 1)
					continue;
				// The owner's own switch (a one-byte "MokSBState" without the runtime
				// bit, which only boot services can write) turns verification off.
				const bool owner_switched_off = planted == u"MokSBState" && content.size() == 1 &&
								!(attrs & EFI_VARIABLE_RUNTIME_ACCESS) &&
								(attrs & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));
				if (owner_switched_off)
					continue;
				EXPECT_EQ(verdicts.dbx, EFI_SECURITY_VIOLATION);
				// The owner's own keys and revocations hold while the owner's
				// variables do.
				if (planted != u"MokListX") {
					EXPECT_EQ(verdicts.mok_list_x, EFI_SECURITY_VIOLATION);
				}
				if (planted != u"MokList") {
					EXPECT_EQ(verdicts.mok_list, EFI_SUCCESS);
				}
				expect_mirror_or_warning(u"MokListRT", 0);
				expect_mirror_or_warning(u"MokListXRT", 1);
				// A planted "SbatLevel" gives way to the built-in level at least.
				if (planted != u"SbatLevel") {
					EXPECT_EQ(verdicts.sbat, EFI_SECURITY_VIOLATION);
				}
				EXPECT_TRUE(verdicts.level_in_force);
			}
		}
	}
}

} // namespace
