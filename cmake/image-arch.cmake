# SPDX-License-Identifier: BSD-2-Clause
# The UEFI image's architecture: the compiler's target (CMAKE_SYSTEM_PROCESSOR). What
# differs by architecture in the build is set here, once; image-toolchain.cmake uses it.
#   VORN_IMAGE_ARCH    x64 or aa64: the architecture's part of the image's names
#   VORN_IMAGE_NAME    vornx64 or vornaa64
#   vorn_gnu_efi_arch  gnu-efi's name of it (its header subdirectory)
#   vorn_elf_format, vorn_elf_arch   the linker script's output format and architecture
#   vorn_pe_target     objcopy's options that make the PE32+ EFI application
#   vorn_arch_environment, vorn_arch_defines   compile flags of the firmware environment
#   vorn_arch_firmware_relocates_link   link options of an image the firmware relocates
include_guard(GLOBAL)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VORN_IMAGE_ARCH x64)
  set(vorn_gnu_efi_arch x86_64)
  set(vorn_elf_format elf64-x86-64)
  set(vorn_elf_arch i386:x86-64)
  set(vorn_pe_target --target efi-app-x86_64)
  # No red zone (firmware interrupts use our stack); gnu-efi's calls in the UEFI
  # (Microsoft x64) convention.
  set(vorn_arch_environment -mno-red-zone -maccumulate-outgoing-args)
  set(vorn_arch_defines -DGNU_EFI_USE_MS_ABI)
  # ld writes each RELATIVE relocation's address into its place as well.
  set(vorn_arch_firmware_relocates_link "")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VORN_IMAGE_ARCH aa64)
  set(vorn_gnu_efi_arch aarch64)
  set(vorn_elf_format elf64-littleaarch64)
  set(vorn_elf_arch aarch64)
  set(vorn_pe_target -O pei-aarch64-little --subsystem efi-app)
  # AAPCS64 is the firmware's convention too, and has no red zone. Atomics inline (the
  # base architecture's exclusive loads and stores): the out-of-line ones of libgcc
  # choose their instructions in a constructor, from the operating system's
  # hardware capabilities.
  set(vorn_arch_environment -mno-outline-atomics)
  set(vorn_arch_defines "")
  # The firmware's DIR64 base relocation adds the load offset to what the place holds,
  # so the place of each RELATIVE relocation must hold the address it names, as on
  # x86-64. AArch64 ld writes those link-time values by default (it has only
  # --no-apply-dynamic-relocs to leave them out); efi-finalize checks every place.
  set(vorn_arch_firmware_relocates_link "")
else()
  message(FATAL_ERROR "The UEFI image is built for x86_64 or aarch64, not '${CMAKE_SYSTEM_PROCESSOR}'")
endif()
set(VORN_IMAGE_NAME vorn${VORN_IMAGE_ARCH})
