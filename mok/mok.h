// SPDX-License-Identifier: BSD-2-Clause
// Machine-owner key state: the table of key-state variables, their import and checks,
// the runtime mirrors the operating system reads, the MoK configuration table, and the
// start of the key-enrolment program when a key-change request is pending.
#pragma once

#include "base/efi.h"
#include "base/vorn_lock.h"

#include <cstddef>

// Flag bits of a MOK state entry.
enum : UINT32 {
	MOKVAR_KEY_LIST = 0x1,            // a block of signature lists: extra lists, placeholder, split
	MOKVAR_DELETE_MIRROR_FIRST = 0x2, // the old mirror is deleted before the minimal pass writes it
	MOKVAR_MEASURE = 0x4,             // the mirrored data is measured as a UEFI variable (PCR 7)
	MOKVAR_LOG = 0x8,                 // the mirrored data is logged as an event in `pcr`
	MOKVAR_INVERTED = 0x10,           // absent means the byte 01; present (and valid) means nothing
};

// What a categorizer says about the built-in list of an entry.
enum mok_extras : UINTN { EXTRA_NONE = 0, EXTRA_LISTS = 1 };

struct mok_state;
struct mok_state_variable;
using mok_categorizer = mok_extras (*)(const mok_state_variable *v);

// One key-state variable and its mirror. `data` is a pool buffer owned by the entry and
// kept for the whole boot once imported (for the key lists: the assembled lists that
// were mirrored, built-in and add-on lists included).
struct mok_state_variable {
	const char16_t *name;        // the non-volatile variable
	const char *name_ascii;      // the same, 8-bit: the description of its TPM event
	const char16_t *rtname;      // the runtime mirror (every entry has one)
	const char *rtname_ascii;    // the same, 8-bit: its name in the configuration table
	const EFI_GUID *vendor_guid; // of the variable and of its mirror
	UINT8 *data;
	UINTN data_size;
	mok_categorizer categorize; // or null: EXTRA_NONE
	// Members of mok_state (null: none), so that the table is built at compile time.
	UINT8 *mok_state::*builtin_list; // holds a built-in block of signature lists
	UINT32 mok_state::*builtin_list_size;
	UINT8 *mok_state::*user_cert_ref; // the signature lists taken from trust add-ons
	UINT32 mok_state::*user_cert_size_ref;
	UINT8 *mok_state::*build_cert; // a further built-in certificate (no entry has one)
	UINT32 mok_state::*build_cert_size;
	UINT32 required_attrs;   // at least one of these must be set on the stored variable
	UINT32 forbidden_attrs;  // none of these may be
	UINT32 flags;            // MOKVAR_*
	UINTN pcr;               // of the MOKVAR_LOG event
	UINT8 mok_state::*state; // receives the byte of a one-byte variable, or null
	// `data` is already the assembled mirror data (the built-in and add-on lists in
	// front): a later pass mirrors it as it is instead of adding them once more.
	bool assembled;
};

mok_extras categorize_authorized(const mok_state_variable *v);
mok_extras categorize_deauthorized(const mok_state_variable *v);

// The attributes of a stored key-state variable: at least one of the required ones,
// none of the forbidden ones.
inline constexpr UINT32 MOK_REQUIRED_ATTRS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 MOK_FORBIDDEN_ATTRS = EFI_VARIABLE_RUNTIME_ACCESS;

// The builders of the table's entries, in this header because the table is a part of
// the state record and is built at compile time (no constructor runs in the image); names stay char16_t here
// and become CHAR16 through W() where gnu-efi takes them.
constexpr mok_state_variable mok_state_entry(const char16_t *name, const char *name_ascii, const char16_t *rtname,
					     const char *rtname_ascii, UINT32 flags, UINTN pcr, UINT8 mok_state::*state)
{
	return {.name = name,
		.name_ascii = name_ascii,
		.rtname = rtname,
		.rtname_ascii = rtname_ascii,
		.vendor_guid = &VORN_LOCK_GUID,
		.data = nullptr,
		.data_size = 0,
		.categorize = nullptr,
		.builtin_list = nullptr,
		.builtin_list_size = nullptr,
		.user_cert_ref = nullptr,
		.user_cert_size_ref = nullptr,
		.build_cert = nullptr,
		.build_cert_size = nullptr,
		.required_attrs = MOK_REQUIRED_ATTRS,
		.forbidden_attrs = MOK_FORBIDDEN_ATTRS,
		.flags = flags,
		.pcr = pcr,
		.state = state,
		.assembled = false};
}

constexpr mok_state_variable mok_key_list_entry(const char16_t *name, const char *name_ascii, const char16_t *rtname,
						const char *rtname_ascii, mok_categorizer categorize,
						UINT8 *mok_state::*builtin_list, UINT32 mok_state::*builtin_list_size,
						UINT8 *mok_state::*user_lists, UINT32 mok_state::*user_lists_size)
{
	mok_state_variable v = mok_state_entry(name, name_ascii, rtname, rtname_ascii,
					       MOKVAR_KEY_LIST | MOKVAR_DELETE_MIRROR_FIRST | MOKVAR_LOG, 14, nullptr);
	v.categorize = categorize;
	v.builtin_list = builtin_list;
	v.builtin_list_size = builtin_list_size;
	v.user_cert_ref = user_lists;
	v.user_cert_size_ref = user_lists_size;
	return v;
}

// The number of entries of the key-state table, the closing all-zero one included.
inline constexpr size_t n_mok_state_variables = 8;

// The machine-owner state of the boot (a part of the one state record, vorn/state.h):
// the one-byte settings the key-state import sets, and the built-in and add-on trust
// data the key lists are assembled with.
struct mok_state {
	UINT8 user_insecure_mode = 0;
	UINT8 ignore_db = 0;
	UINT8 trust_mok_list = 0;
	UINT8 mok_policy = 0;
	// Built-in vendor trust data, derived from cert_table at start-up (vorn/vendor.cpp).
	UINT8 *vendor_null = nullptr;
	UINT32 vendor_null_size = 0;
	UINT8 *vendor_deauthorized_null = nullptr;
	UINT32 vendor_deauthorized_null_size = 0;
	// A certificate from a trust add-on (vorn/addons.cpp).
	UINT8 *user_cert = nullptr;
	UINT32 user_cert_size = 0;
	// The key-state table, in import order, closed by an all-zero entry. Each
	// name is given once and spelled in both widths: the UCS-2 one names the variable,
	// the 8-bit one labels its TPM event or its configuration-table entry.
#define MOK_NAMES(name, rtname) u"" name, name, u"" rtname, rtname
	mok_state_variable mok_state_variables[n_mok_state_variables] = {
		mok_key_list_entry(MOK_NAMES("MokList", "MokListRT"), categorize_authorized, &mok_state::vendor_null,
				   &mok_state::vendor_null_size, &mok_state::user_cert, &mok_state::user_cert_size),
		mok_key_list_entry(MOK_NAMES("MokListX", "MokListXRT"), categorize_deauthorized,
				   &mok_state::vendor_deauthorized_null, &mok_state::vendor_deauthorized_null_size,
				   nullptr, nullptr),
		mok_state_entry(MOK_NAMES("MokSBState", "MokSBStateRT"),
				MOKVAR_DELETE_MIRROR_FIRST | MOKVAR_MEASURE | MOKVAR_LOG, 14,
				&mok_state::user_insecure_mode),
		// Its old mirror is deleted first like every other: a planted one of other
		// attributes would refuse the write.
		mok_state_entry(MOK_NAMES("MokDBState", "MokIgnoreDB"), MOKVAR_DELETE_MIRROR_FIRST, 0,
				&mok_state::ignore_db),
		// Its PCR is never used: the level is measured as a variable, not logged.
		mok_state_entry(MOK_NAMES("SbatLevel", "SbatLevelRT"), MOKVAR_DELETE_MIRROR_FIRST | MOKVAR_MEASURE, 7,
				nullptr),
		mok_state_entry(MOK_NAMES("MokListTrusted", "MokListTrustedRT"),
				MOKVAR_DELETE_MIRROR_FIRST | MOKVAR_LOG | MOKVAR_INVERTED, 14, &mok_state::trust_mok_list),
		mok_state_entry(MOK_NAMES("MokPolicy", "MokPolicyRT"), MOKVAR_DELETE_MIRROR_FIRST | MOKVAR_LOG, 14,
				&mok_state::mok_policy),
		{},
	};
#undef MOK_NAMES
};
extern mok_state &mok_st;

// The bit of mok_policy that makes images without the NX-compatible flag refused.
inline constexpr UINT8 MOK_POLICY_REQUIRE_NX = 1;

// The configuration table under which the imported state is published, and the size of
// the header in front of every entry of it: a 256-byte name, then a u64 size.
inline constexpr EFI_GUID MOK_VARIABLE_STORE = {
	0xc451ed2b, 0x9694, 0x45d3, {0xba, 0xba, 0xed, 0x9f, 0x89, 0x88, 0xa3, 0x89}};
inline constexpr UINTN MOK_CONFIG_NAME_SIZE = 256;
inline constexpr UINTN MOK_CONFIG_HEADER_SIZE = MOK_CONFIG_NAME_SIZE + sizeof(UINT64);

// KeyWarden, the key-enrolment program beside us: started for a pending key-change
// request, and by the boot flow after the second stage was refused.
inline constexpr const char16_t *KEYWARDEN = u"\\kw" VORN_ARCH_NAME ".efi";

// Reads, verifies and runs the image at ImagePath on image_handle, returning the
// image's own status or the failure: how KeyWarden is started (the boot flow's own
// start of a second stage).
using image_starter = EFI_STATUS (*)(EFI_HANDLE image_handle, CHAR16 *ImagePath);

// Imports every key-state variable (deleting malformed ones), sets the one-byte
// globals, mirrors the variables for the operating system and measures them, publishes
// the configuration table, and starts KeyWarden with `start` for a pending request. The
// result is the last failure of the first pass (our own shortage, a failed
// measurement), else success. Nothing the store holds or refuses fails it: a bad
// variable that cannot be deleted, a refused mirror write and a KeyWarden that cannot
// be started are reported, and the boot goes on with the state in memory.
EFI_STATUS import_mok_state(EFI_HANDLE image_handle, image_starter start);
EFI_STATUS import_one_mok_state(mok_state_variable *v, BOOLEAN only_first);
// Puts in force, ahead of the import, what the trust add-ons (verified before it) must
// already meet: the machine owner's "ignore db" setting ("MokDBState") and the owner's
// revocations ("MokListX"), each judged by the import's attribute rules. Changes
// nothing in the store: the import later judges, deletes and mirrors "MokDBState" as
// usual, and mirrors the "MokListX" read here. Fails only for our own shortage, when
// the owner's revocations could not be read.
EFI_STATUS import_mok_early_state();

// The data the key-state entry `name` holds in memory: for "MokList" and "MokListX" the
// lists its mirror was assembled from (the add-on and built-in lists in front), the
// bytes the configuration table carries. The trust lookups read these, never a store
// record: a mirror the running system planted, or one the store refused, changes
// nothing vorn trusts or refuses. Empty before the entry is imported (and for a
// "MokListX" put in force early, the variable's own lists until then).
struct mok_imported_data {
	const UINT8 *data = nullptr;
	UINTN size = 0;
};
mok_imported_data imported_mok_data(const char16_t *name);

// True when the variable exists under VORN_LOCK_GUID (whatever its size).
BOOLEAN check_var(const CHAR16 *name);
// Starts KeyWarden with `start` when a key-change request variable exists; success
// when none does.
EFI_STATUS check_mok_request(EFI_HANDLE image_handle, image_starter start);

// Mirroring. `ret` is the entry's result so far; the entry's new result is returned.
EFI_STATUS maybe_mirror_one_mok_variable(mok_state_variable *v, EFI_STATUS ret, BOOLEAN only_first);
// Assembles, writes and measures one entry's mirror. The mirrors serve the operating
// system and vorn's own state stays whole in memory, so a write the store refuses is
// reported ("Could not create %s: %r") and is not the entry's failure; the result is
// that of the assembly and the measurements.
EFI_STATUS mirror_one_mok_variable(mok_state_variable *v, BOOLEAN only_first);
// Writes a block of signature lists as `name`, split over `name` and the continuation
// variables "<name>1", "<name>2", ... when the store cannot take it in one variable:
// the first pass writes `name` only, the second the continuation variables only.
EFI_STATUS mirror_mok_db(const CHAR16 *name, const EFI_GUID *guid, const UINT8 *FullData, UINTN FullDataSize,
			 BOOLEAN only_first);
// Writes `howmany` entries of `sig_size` bytes from `first_sig` as one new signature
// list of the type of the list `esl` (whose header may be unaligned).
EFI_STATUS mirror_one_esl(const CHAR16 *name, const EFI_GUID *guid, const UINT8 *esl, const UINT8 *first_sig,
			  UINTN howmany, UINT32 sig_size);
// The largest variable the store takes now (0 on failure).
EFI_STATUS get_max_var_sz(UINT64 *max_var_szp);
