/* SPDX-License-Identifier: BSD-2-Clause */
/* Linker script of vornx64.efi: an ELF shared object laid out so that objcopy turns it
 * into a PE32+ image with every section on its own 4 KiB page, code read-only and
 * executable, data writable and never executable. The image relocates itself at entry
 * from the ELF .rela records (gnu-efi _relocate), which only ever patch .data. */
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
  .reloc : { *(.reloc) }
  . = ALIGN(4096);
  /* Listed before .data so that the .data.* pattern below does not swallow it. */
  .data.ident : { *(.data.ident) }
  . = ALIGN(4096);
  .openssl : { *(.openssl) }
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
  .sbat : { *(.sbat) }
  . = ALIGN(4096);
  .sbatlevel : { *(.sbatlevel) }
  . = ALIGN(4096);
  .vendor_cert : { *(.vendor_cert) }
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
