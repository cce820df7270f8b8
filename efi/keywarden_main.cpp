// SPDX-License-Identifier: BSD-2-Clause
// KeyWarden's entry in its own image: the stack guard, gnu-efi, the console and the
// crypto library set up, then the program (keywarden/). Its state is the one part of
// the shared libraries' state it uses, the reporting state.

#include "crypto/crypto_init.h"
#include "keywarden/keywarden.h"
#include "lib/errlog.h"
#include "vorn/stack_guard.h"

extern "C" char _text[];

namespace {
constinit errlog_state keywarden_errlog;
} // namespace

constinit errlog_state &errlog_st = keywarden_errlog;

VORN_EXTERN_C __attribute__((no_stack_protector)) EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systab)
{
	__stack_chk_guard = new_stack_guard(systab, _text);
	InitializeLib(image, systab);
	setup_verbosity();
	setup_console(CONSOLE_TEXT);
	init_openssl();
	EFI_STATUS status = keywarden_main(image);
	console_fini();
	fini_openssl();
	return status;
}
