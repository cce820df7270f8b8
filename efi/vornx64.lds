/* SPDX-License-Identifier: BSD-2-Clause */
/* Linker script of vornx64.efi: an ELF shared object laid out so that objcopy turns it
 * into a PE32+ image with every section on its own 4 KiB page, code read-only and
 * executable, data writable and never executable. The ELF .rela records only ever patch
 * .data: vornx64.efi carries them as a PE base-relocation table (efi-finalize), the test
 * images relocate themselves from them at entry (gnu-efi _relocate). The sections that
 * only the firmware or vorn reads by name are kept when unreached code is dropped
 * (--gc-sections). */
OUTPUT_FORMAT("elf64-x86-64", "elf64-x86-64", "elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_start)
SECTIONS
{
  . = 0;
  ImageBase = .;
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  . = ALIGN(4096);
  .text :
  {
    _text = .;
    *(.text)
    *(.text.*)
    *(.gnu.linkonce.t.*)
    . = ALIGN(16);
  }
  _etext = .;
  . = ALIGN(4096);
  .reloc : { KEEP(*(.reloc)) }
  . = ALIGN(4096);
  /* Listed before .data so that the .data.* pattern below does not swallow it. */
  .data.ident : { KEEP(*(.data.ident)) }
  . = ALIGN(4096);
  .openssl : { KEEP(*(.openssl)) }
  . = ALIGN(4096);
  .data :
  {
    _data = .;
    *(.rodata*)
    *(.data.rel.ro*)
    *(.got.plt)
    *(.got)
    *(.data)
    *(.data.*)
    *(.sdata)
    /* Firmware loaders zero nothing, so bss is carried as initialised data. */
    *(.sbss)
    *(.scommon)
    *(.dynbss)
    *(.bss)
    *(.bss.*)
    *(COMMON)
    *(.rel.local)
  }
  _edata = .;
  .init_array : { *(.init_array*) *(.ctors*) }
  ASSERT(SIZEOF(.init_array) == 0, "vornx64.efi must have no global constructors")
  . = ALIGN(4096);
  .sbat : { KEEP(*(.sbat)) }
  . = ALIGN(4096);
  .sbatlevel : { KEEP(*(.sbatlevel)) }
  . = ALIGN(4096);
  .vendor_cert : { KEEP(*(.vendor_cert)) }
  /* The ELF dynamic sections last: an image that does not carry them (vornx64.efi) has
   * no hole in its address space where they were. */
  . = ALIGN(4096);
  .dynamic : { *(.dynamic) }
  . = ALIGN(4096);
  .rela :
  {
    *(.rela.text*)
    *(.rela.data*)
    *(.rela.got)
    *(.rela.dyn)
    *(.rela.stab)
  }
  . = ALIGN(4096);
  .dynsym : { *(.dynsym) }
  . = ALIGN(4096);
  .dynstr : { *(.dynstr) }
  . = ALIGN(4096);
  _end = .;
  /DISCARD/ :
  {
    *(.rela.reloc)
    *(.eh_frame)
    *(.note.GNU-stack)
    *(.note.gnu.property)
    *(.comment)
  }
}
