// SPDX-License-Identifier: BSD-2-Clause
// Choosing the stack protector's guard at entry (see stack_guard.h).

#include "vorn/stack_guard.h"

#include "base/protocol.h"
#include "base/safe_math.h"

namespace {

// A 64-bit finaliser (the one of splitmix64): every input bit reaches every output bit.
UINT64 mix(UINT64 x)
{
	x ^= x >> 30;
	x *= 0xbf58476d1ce4e5b9ULL;
	x ^= x >> 27;
	x *= 0x94d049bb133111ebULL;
	x ^= x >> 31;
	return x;
}

} // namespace

UINT64 stack_guard_from_tsc(UINT64 tsc, UINT64 image_address) { return mix(tsc ^ mix(image_address)); }

UINT64 new_stack_guard(EFI_SYSTEM_TABLE *systab, const void *image_address)
{
	EFI_RNG_PROTOCOL *rng = nullptr;
	EFI_BOOT_SERVICES *bs = systab ? systab->BootServices : nullptr;
	if (bs && !EFI_ERROR(vorn::locate_protocol(&rng, bs)) && rng) {
		UINT8 bytes[8] = {};
		if (!EFI_ERROR(rng->GetRNG(rng, nullptr, sizeof(bytes), bytes)))
			return vorn::load_le64(bytes);
	}
	return stack_guard_from_tsc(vorn_arch_cycle_counter(), reinterpret_cast<UINT64>(image_address));
}
