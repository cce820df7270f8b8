// SPDX-License-Identifier: BSD-2-Clause
// Page protections through the UEFI Memory Attribute protocol. The firmware may lack
// the protocol; every path here then returns without a change. A lookup that fails for
// another reason is reported as a refused protection.

#include "pe/memory_attributes.h"

#include "lib/errlog.h"

namespace {

// Converts between this loader's protection masks, where a bit grants read, write or execute, and
// the UEFI ones, where a bit denies it, and applies them to page ranges through the firmware
// protocol. An update looks the protocol up, reads the current attributes, sets the denying bits,
// then clears those that stand in the way of the wanted rights, and reads again for the debug log.
// The protocol is looked up on every call, so nothing is kept between calls.
constexpr UINT64 PAGE_MASK = 0xfff;

// Returns null on any failed lookup and passes the status out, so that a caller can tell a missing
// protocol from another error.
EFI_MEMORY_ATTRIBUTE_PROTOCOL *locate_memory_attribute_protocol(EFI_STATUS *status)
{
	EFI_MEMORY_ATTRIBUTE_PROTOCOL *iface = nullptr;
	*status = vorn::lib_locate_protocol(&iface);
	if (EFI_ERROR(*status))
		return nullptr;
	return iface;
}

// Starts from all rights and takes away what each UEFI bit denies: 0 gives rwx, EFI_MEMORY_XP
// alone gives rw.
UINT64 uefi_mem_attrs_to_vorn_mem_attrs(UINT64 attrs)
{
	UINT64 ret = MEM_ATTR_R | MEM_ATTR_W | MEM_ATTR_X;
	if (attrs & EFI_MEMORY_RP)
		ret &= ~MEM_ATTR_R;
	if (attrs & EFI_MEMORY_RO)
		ret &= ~MEM_ATTR_W;
	if (attrs & EFI_MEMORY_XP)
		ret &= ~MEM_ATTR_X;
	return ret;
}

// Zero would pass both mask tests, so an empty range is turned down separately.
bool page_aligned(UINT64 addr, UINT64 size) { return (addr & PAGE_MASK) == 0 && (size & PAGE_MASK) == 0 && size != 0; }

const char *letter(UINT64 attrs, UINT64 bit, const char *name) { return (attrs & bit) ? name : ""; }

CHAR16 protection_char(UINT64 attrs, UINT64 bit, CHAR16 name) { return (attrs & bit) ? name : u'-'; }

} // namespace

// The same translation serves masks to set and masks to clear, because the rights named in a clear
// mask are the ones whose denying bits must stay. An empty mask therefore gives all three denying
// bits, not 0.
UINT64 vorn_mem_attrs_to_uefi_mem_attrs(UINT64 attrs)
{
	UINT64 ret = EFI_MEMORY_RO | EFI_MEMORY_XP;
	if (!(attrs & MEM_ATTR_R))
		ret |= EFI_MEMORY_RP;
	if (attrs & MEM_ATTR_W)
		ret &= ~EFI_MEMORY_RO;
	if (attrs & MEM_ATTR_X)
		ret &= ~EFI_MEMORY_XP;
	return ret;
}

// Leaves *attrs untouched when the lookup fails or the range is not whole pages; the latter still
// returns EFI_SUCCESS, so callers initialise the value first.
EFI_STATUS get_mem_attrs(UINTN addr, UINTN size, UINT64 *attrs)
{
	EFI_STATUS status = EFI_SUCCESS;
	EFI_MEMORY_ATTRIBUTE_PROTOCOL *proto = locate_memory_attribute_protocol(&status);
	if (EFI_ERROR(status))
		return status;
	if (!proto)
		return EFI_SUCCESS;

	if (!page_aligned(addr, size)) {
		dprint(u"%a called on 0x%llx-0x%llx and attrs 0x%llx\n", __func__, static_cast<UINT64>(addr),
		       static_cast<UINT64>(addr + size - 1), *attrs);
		return EFI_SUCCESS;
	}

	UINT64 uefi_attrs = 0;
	status = proto->GetMemoryAttributes(proto, addr, size, &uefi_attrs);
	*attrs = uefi_mem_attrs_to_vorn_mem_attrs(uefi_attrs);
	return status;
}

// Each right belongs in exactly one of the two masks: one named in neither has its denying bit set
// and then cleared, and ends up granted.
EFI_STATUS update_mem_attrs(UINTN addr, UINT64 size, UINT64 set_attrs, UINT64 clear_attrs)
{
	EFI_STATUS status = EFI_SUCCESS;
	EFI_MEMORY_ATTRIBUTE_PROTOCOL *proto = locate_memory_attribute_protocol(&status);
	if (!proto) {
		// Firmware without the protocol leaves pages as they are; a lookup that failed
		// for another reason (out of memory) says nothing about the firmware, and the
		// protection it could not apply is a refusal like any other.
		if (EFI_ERROR(status) && status != EFI_NOT_FOUND)
			return status;
		return EFI_SUCCESS;
	}

	UINT64 before = 0;
	status = get_mem_attrs(addr, size, &before);
	if (EFI_ERROR(status))
		dprint(u"get_mem_attrs(0x%llx, 0x%llx, 0x%llx) -> 0x%lx\n", static_cast<UINT64>(addr), size, &before,
		       status);

	if (!page_aligned(addr, size)) {
		dprint(u"%a called on 0x%llx-0x%llx (size 0x%llx) +%a%a%a -%a%a%a\n", __func__,
		       static_cast<UINT64>(addr), static_cast<UINT64>(addr + size - 1), size,
		       letter(set_attrs, MEM_ATTR_R, "r"), letter(set_attrs, MEM_ATTR_W, "w"),
		       letter(set_attrs, MEM_ATTR_X, "x"), letter(clear_attrs, MEM_ATTR_R, "r"),
		       letter(clear_attrs, MEM_ATTR_W, "w"), letter(clear_attrs, MEM_ATTR_X, "x"));
		return EFI_SUCCESS;
	}

	UINT64 uefi_set_attrs = vorn_mem_attrs_to_uefi_mem_attrs(set_attrs);
	dprint(u"translating set_attrs from 0x%lx to 0x%lx\n", set_attrs, uefi_set_attrs);
	// For set r+w and clear x, the set mask becomes XP and the clear mask RP | RO: execution is
	// denied, reading and writing are opened.
	UINT64 uefi_clear_attrs = vorn_mem_attrs_to_uefi_mem_attrs(clear_attrs);
	dprint(u"translating clear_attrs from 0x%lx to 0x%lx\n", clear_attrs, uefi_clear_attrs);

	// A refused set leaves the range as it was: clearing alone could make it writable
	// and executable at once.
	EFI_STATUS refused = EFI_SUCCESS;
	if (uefi_set_attrs) {
		status = proto->SetMemoryAttributes(proto, addr, size, uefi_set_attrs);
		if (EFI_ERROR(status)) {
			refused = status;
			dprint(u"Failed to set memory attrs:0x%0x physaddr:0x%llx size:0x%0lx status:%r\n",
			       static_cast<UINT32>(uefi_set_attrs), static_cast<UINT64>(addr), size, status);
		}
	}
	// Denying comes before granting: pages going from rw to rx gain RO while XP still holds, and
	// only then lose XP. If the clear fails, the bits already set stay.
	if (!EFI_ERROR(refused) && uefi_clear_attrs) {
		status = proto->ClearMemoryAttributes(proto, addr, size, uefi_clear_attrs);
		if (EFI_ERROR(status)) {
			refused = status;
			dprint(u"Failed to clear memory attrs:0x%0x physaddr:0x%llx size:0x%0lx status:%r\n",
			       static_cast<UINT32>(uefi_clear_attrs), static_cast<UINT64>(addr), size, status);
		}
	}

	// Only for the log line below: a failed read here does not change the result, which is the set
	// or clear status.
	UINT64 after = 0;
	status = get_mem_attrs(addr, size, &after);
	if (EFI_ERROR(status))
		dprint(u"get_mem_attrs(0x%llx, %llu, 0x%llx) -> 0x%lx\n", static_cast<UINT64>(addr), size, &after, status);

	dprint(u"set +%a%a%a -%a%a%a on 0x%llx-0x%llx before:%c%c%c after:%c%c%c\n", letter(set_attrs, MEM_ATTR_R, "r"),
	       letter(set_attrs, MEM_ATTR_W, "w"), letter(set_attrs, MEM_ATTR_X, "x"),
	       letter(clear_attrs, MEM_ATTR_R, "r"), letter(clear_attrs, MEM_ATTR_W, "w"),
	       letter(clear_attrs, MEM_ATTR_X, "x"), static_cast<UINT64>(addr), static_cast<UINT64>(addr + size - 1),
	       protection_char(before, MEM_ATTR_R, u'r'), protection_char(before, MEM_ATTR_W, u'w'),
	       protection_char(before, MEM_ATTR_X, u'x'), protection_char(after, MEM_ATTR_R, u'r'),
	       protection_char(after, MEM_ATTR_W, u'w'), protection_char(after, MEM_ATTR_X, u'x'));
	return refused;
}
