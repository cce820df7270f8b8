// Globals shared between subsystems. Each is defined in the file of the subsystem that
// sets it; the others only read it (and, where noted, set or clear it).
#pragma once

#include "base/efi.h"
#include "base/list.h"
#include "base/vorn_lock.h"

// Debug output switch, from VORN_VERBOSE (lib/errlog.cpp).
extern UINT32 verbose;

// True while a vorn_lock call is served: reports stay off the console (vorn/policy.cpp).
extern UINT8 in_protocol;

// How the most recent allowed image was allowed (vorn/trust.cpp).
enum : UINT32 { METHOD_NONE = 0, METHOD_CERT = 1, METHOD_HASH = 2 };
extern UINT32 verification_method;

// Whether the second stage verified what it loads (vorn/policy.cpp, boot-service hooks).
extern UINT32 loader_is_participating;

// Machine-owner settings (mok/).
extern UINT8 user_insecure_mode;
extern UINT8 ignore_db;
extern UINT8 trust_mok_list;
extern UINT8 mok_policy;
inline constexpr UINT8 MOK_POLICY_REQUIRE_NX = 1;

// Built-in vendor trust data, derived from cert_table at start-up (vorn/vendor.cpp).
extern UINT8 *vendor_null;
extern UINT32 vendor_null_size;
extern UINT8 *vendor_deauthorized_null;
extern UINT32 vendor_deauthorized_null_size;

// A certificate from a trust add-on (vorn/addons).
extern UINT8 *user_cert;
extern UINT32 user_cert_size;

// The SbatLevel entries in force (sbat/sbat.h has the list type).
struct sbat_var_list;
extern sbat_var_list sbat_var;

// The second stage and the options it is started with (vorn/second_stage.cpp).
extern CHAR16 *second_stage;
extern void *load_options;
extern UINT32 load_options_size;

// The firmware's handles, kept by efi_main (vorn/vorn.cpp).
extern EFI_HANDLE global_image_handle;
extern EFI_SYSTEM_TABLE *systab;

// The protocol interface handed to second stages (vorn/policy.cpp).
extern vorn_lock vorn_lock_interface;
