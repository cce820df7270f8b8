# SPDX-License-Identifier: BSD-2-Clause
# The toolchain of the UEFI image, written once for everything that goes into it: the
# image itself, the test images, the C library layer and OpenSSL's libcrypto.
#
# The image's architecture is the compiler's target (CMAKE_SYSTEM_PROCESSOR): x86-64
# (vornx64.efi) in the ordinary build, AArch64 (vornaa64.efi) in a build with
# cmake/aarch64-linux-gnu.cmake as its toolchain file.
#
# Found here (cache variables; set one with -D to use another file):
#   VORN_GNU_EFI_ROOT          where gnu-efi of the image's architecture is unpacked
#                              (empty: the system's; an AArch64 build needs one)
#   VORN_GNU_EFI_INCLUDE_DIR   gnu-efi's headers (efi.h; <arch>/ and protocol/ below it)
#   VORN_GNU_EFI_CRT0          x86-64: its start-up object of the test images, which
#                              self-relocates and calls efi_main (AArch64: efi/start_aa64.S,
#                              which does the same, since gnu-efi's AArch64 crt0 carries
#                              its own PE header); the boot loader image has neither
#   VORN_GNU_EFI_LIBEFI, VORN_GNU_EFI_LIBGNUEFI   its libraries
#   VORN_IMAGE_CC              the C compiler whose libgcc and freestanding headers the
#                              image uses, and which builds OpenSSL
#   CMAKE_LINKER, CMAKE_OBJCOPY   (CMake's own) link the image and convert it to PE32+
# Defined here:
#   VORN_IMAGE_ARCH            x64 or aa64: the architecture's part of the image's names
#   VORN_IMAGE_NAME            vornx64 or vornaa64
#   VORN_IMAGE_START           the start-up object(s) the link of a test image puts first
#   GNU_EFI_INCLUDES           the include directories of gnu-efi
#   VORN_IMAGE_LINKER_SCRIPT   generated/vorn<arch>.lds, from efi/image.lds.in
#   VORN_IMAGE_LIBGCC          the compiler's libgcc.a
#   VORN_IMAGE_CC_INCLUDE      the compiler's own freestanding headers (stddef.h, ...)
#   VORN_IMAGE_FLAGS           compile flags of the image's own code (C and C++)
#   VORN_IMAGE_CXX_FLAGS       added for C++ (the image's code and the C library layer)
#   VORN_IMAGE_STACK_PROTECTOR_FLAGS   the part of VORN_IMAGE_FLAGS that test images,
#                              which carry no stack-protector runtime, leave out
#   VORN_IMAGE_COMPILE_OPTIONS the image's compile options as a target takes them
#   VORN_IMAGE_LIBRARY_FLAGS   compile flags of the code beneath it (the C library layer
#                              and libcrypto)
#   VORN_IMAGE_LIBC_ENVIRONMENT   the C environment the layer and libcrypto are compiled
#                              in
#   vorn_image_flags_only()    the image's objects take no CMAKE_<LANG>_FLAGS, below
#   vorn_link_efi_image()      the link, below
include_guard(GLOBAL)

cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH vorn_toolchain_repo)

# The architecture (VORN_IMAGE_ARCH, VORN_IMAGE_NAME and what differs by it).
include("${CMAKE_CURRENT_LIST_DIR}/image-arch.cmake")

# ---- Inputs ---------------------------------------------------------------------------
set(VORN_GNU_EFI_ROOT "" CACHE PATH "gnu-efi of the image's architecture unpacked here (empty: the system's)")
set(vorn_gnu_efi_hints "")
if(NOT VORN_GNU_EFI_ROOT STREQUAL "")
  # Only there: the system's gnu-efi is that of another architecture.
  set(vorn_gnu_efi_hints PATHS "${VORN_GNU_EFI_ROOT}/usr/include" "${VORN_GNU_EFI_ROOT}/usr" NO_DEFAULT_PATH)
elseif(NOT VORN_IMAGE_ARCH STREQUAL "x64" AND CMAKE_CROSSCOMPILING)
  # A native build (on an arm64 machine) uses the system's gnu-efi, as the x86-64 one does.
  message(FATAL_ERROR "VORN_GNU_EFI_ROOT: gnu-efi for ${vorn_gnu_efi_arch} is needed (scripts/gnu-efi-arch.sh)")
endif()
find_path(VORN_GNU_EFI_INCLUDE_DIR efi.h PATH_SUFFIXES efi ${vorn_gnu_efi_hints}
          DOC "gnu-efi's header directory (efi.h)")
find_library(VORN_GNU_EFI_LIBEFI NAMES libefi.a PATH_SUFFIXES lib ${vorn_gnu_efi_hints} DOC "gnu-efi's libefi.a")
find_library(VORN_GNU_EFI_LIBGNUEFI NAMES libgnuefi.a PATH_SUFFIXES lib ${vorn_gnu_efi_hints}
             DOC "gnu-efi's libgnuefi.a")
# gcc of the image's architecture: the host's, or the cross compiler of the toolchain file.
if(VORN_IMAGE_ARCH STREQUAL "x64")
  set(vorn_image_cc gcc)
else()
  set(vorn_image_cc "${CMAKE_C_COMPILER}")
endif()
find_program(VORN_IMAGE_CC "${vorn_image_cc}" DOC "C compiler for libgcc, the freestanding headers and OpenSSL")
set(vorn_required VORN_GNU_EFI_INCLUDE_DIR VORN_GNU_EFI_LIBEFI VORN_GNU_EFI_LIBGNUEFI VORN_IMAGE_CC)
if(VORN_IMAGE_ARCH STREQUAL "x64")
  find_file(VORN_GNU_EFI_CRT0 crt0-efi-x86_64.o PATH_SUFFIXES lib ${vorn_gnu_efi_hints}
            DOC "gnu-efi's crt0 for x86_64")
  list(APPEND vorn_required VORN_GNU_EFI_CRT0)
endif()
foreach(v IN LISTS vorn_required)
  if(NOT ${v})
    message(FATAL_ERROR "${v} not found (gnu-efi and gcc are needed; or set ${v} with -D)")
  endif()
endforeach()
set(GNU_EFI_INCLUDES "${VORN_GNU_EFI_INCLUDE_DIR}" "${VORN_GNU_EFI_INCLUDE_DIR}/${vorn_gnu_efi_arch}"
    "${VORN_GNU_EFI_INCLUDE_DIR}/protocol")
set(VORN_IMAGE_LINKER_SCRIPT "${CMAKE_BINARY_DIR}/generated/${VORN_IMAGE_NAME}.lds")
set(VORN_ELF_FORMAT "${vorn_elf_format}")
set(VORN_ELF_ARCH "${vorn_elf_arch}")
configure_file("${vorn_toolchain_repo}/efi/image.lds.in" "${VORN_IMAGE_LINKER_SCRIPT}" @ONLY)
if(VORN_IMAGE_ARCH STREQUAL "x64")
  set(VORN_IMAGE_START "${VORN_GNU_EFI_CRT0}")
  set(VORN_IMAGE_START_DEPENDS "${VORN_GNU_EFI_CRT0}")
else()
  if(NOT TARGET vorn_image_start)
    add_library(vorn_image_start OBJECT "${vorn_toolchain_repo}/efi/start_${VORN_IMAGE_ARCH}.S")
  endif()
  set(VORN_IMAGE_START $<TARGET_OBJECTS:vorn_image_start>)
  set(VORN_IMAGE_START_DEPENDS vorn_image_start $<TARGET_OBJECTS:vorn_image_start>)
endif()
execute_process(COMMAND "${VORN_IMAGE_CC}" -print-libgcc-file-name
                OUTPUT_VARIABLE VORN_IMAGE_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${VORN_IMAGE_CC}" -print-file-name=include
                OUTPUT_VARIABLE VORN_IMAGE_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# ---- Compile flags --------------------------------------------------------------------
# The firmware's environment, for every object in the image: position-independent code
# for the self-relocation at entry (the test images; the boot loader image is relocated
# by the firmware), 16-bit wchar_t as UEFI's CHAR16, the architecture's part (above), no unwind
# tables (nothing unwinds), nothing exported; each function and variable in a section of
# its own, so that an image's link with --gc-sections drops what nothing reaches.
set(vorn_image_environment
    -fno-stack-check -fpic -fshort-wchar ${vorn_arch_environment}
    -fno-strict-aliasing -fno-asynchronous-unwind-tables -fno-unwind-tables -fvisibility=hidden
    -ffunction-sections -fdata-sections ${vorn_arch_defines})
# The stack protector reads its guard from a global (there is no thread-local storage
# in firmware); efi_main seeds it (vorn/stack_guard.h).
set(VORN_IMAGE_STACK_PROTECTOR_FLAGS -fstack-protector-strong -mstack-protector-guard=global)
set(VORN_IMAGE_FLAGS
    -ffreestanding ${VORN_IMAGE_STACK_PROTECTOR_FLAGS} ${vorn_image_environment}
    -DVORN_IMAGE=1 -g -O2 ${VORN_PREFIX_MAP})
# A local build for finding where a start spends its time: the image prints a
# time-stamped mark at each step of start-up and of a check (lib/boot_marks.h;
# tests/qemu/boot_marks.py boots it and sums the steps). Never for an image to ship.
option(VORN_BOOT_MARKS "Print time-stamped start-up marks on the console (a local timing build)" OFF)
if(VORN_BOOT_MARKS)
  list(APPEND VORN_IMAGE_FLAGS -DVORN_BOOT_MARKS=1)
endif()
set(VORN_IMAGE_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
set(VORN_IMAGE_COMPILE_OPTIONS ${VORN_IMAGE_FLAGS} ${VORN_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:${VORN_IMAGE_CXX_FLAGS} -nostdlib>)
# The code beneath it, the C library layer and libcrypto, is built without the stack
# protector.
set(VORN_IMAGE_LIBRARY_FLAGS -O2 -ffreestanding -fno-stack-protector ${vorn_image_environment})
# Their C environment: no system headers, the layer's own (efi/libc) and the compiler's
# freestanding ones, with the UEFI types OpenSSL expects (and the BIGNUM word size) in
# front of every file.
set(VORN_IMAGE_LIBC_ENVIRONMENT
    -nostdinc -isystem "${vorn_toolchain_repo}/efi/libc/include" -isystem "${VORN_IMAGE_CC_INCLUDE}"
    -include openssl_uefi_env.h)

# The image's compile flags are the project's own. A package build's CFLAGS, CXXFLAGS
# and CPPFLAGS (which CMake takes into CMAKE_<LANG>_FLAGS), or a cache setting of
# CMAKE_<LANG>_FLAGS_<CONFIG>, are meant for programs that run on the host: hardening
# or instrumentation chosen for those would change, and could break, code that runs in
# the firmware. Each directory that builds objects for an image calls this macro (the
# flags a target gets are those of its directory), so that those objects get what the
# RelWithDebInfo build type gives them whatever the environment and build type:
# -O2 -g -DNDEBUG, beside the image flags above. The host tools keep the environment's.
macro(vorn_image_flags_only)
  foreach(vorn_lang C CXX ASM)
    set(CMAKE_${vorn_lang}_FLAGS "")
    foreach(vorn_config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
      set(CMAKE_${vorn_lang}_FLAGS_${vorn_config} "${CMAKE_${vorn_lang}_FLAGS_RELWITHDEBINFO_INIT}")
    endforeach()
  endforeach()
endmacro()

# ---- Link -----------------------------------------------------------------------------
#   vorn_link_efi_image(OUTPUT file.efi OBJECTS objects... [LIBRARIES archives...]
#                       SECTIONS -j name... [STRIP] [FIRMWARE_RELOCATES]
#                       [DEBUG_FILE file] [DEPENDS ...] [COMMENT text])
# Links the objects after the start-up object (VORN_IMAGE_START) as an ELF shared
# object (file.so beside file.efi) with the image's linker script, keeps the debug
# information in DEBUG_FILE when one is named, converts SECTIONS to a PE32+ EFI application (STRIP: without
# symbols) and finalises it with efi-finalize (NX flag, protection checks, checksum).
# FIRMWARE_RELOCATES: no start-up object and no self-relocation; the objects bring their own
# _start, the link drops every section nothing reaches (--gc-sections), and
# efi-finalize writes the ELF relocations as the PE base-relocation table the firmware
# applies when it loads the image (SECTIONS then leave the ELF dynamic sections out),
# and leaves the zero-initialised data at the end of .data out of the file, for the
# loader to zero-fill and the image's entry (efi/entry.cpp) to zero.
# Archives resolve left to right: LIBRARIES, then gnu-efi's libefi.a and libgnuefi.a
# (libefi.a supplies memcpy and memset, which the C library layer does not define),
# then libgcc.
function(vorn_link_efi_image)
  cmake_parse_arguments(arg "STRIP;FIRMWARE_RELOCATES" "OUTPUT;DEBUG_FILE;COMMENT"
                        "OBJECTS;LIBRARIES;SECTIONS;DEPENDS" ${ARGN})
  cmake_path(REPLACE_EXTENSION arg_OUTPUT LAST_ONLY .so OUTPUT_VARIABLE so)
  cmake_path(GET arg_OUTPUT PARENT_PATH dir)
  set(outputs "${arg_OUTPUT}" "${so}")
  set(keep_debug "")
  if(arg_DEBUG_FILE)
    list(APPEND outputs "${arg_DEBUG_FILE}")
    set(keep_debug COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "${so}" "${arg_DEBUG_FILE}")
  endif()
  set(strip "")
  if(arg_STRIP)
    set(strip --strip-all)
  endif()
  set(start ${VORN_IMAGE_START})
  set(start_depends ${VORN_IMAGE_START_DEPENDS})
  set(link_options "")
  set(relocations "")
  if(arg_FIRMWARE_RELOCATES)
    set(start "")
    set(start_depends "")
    set(link_options --gc-sections ${vorn_arch_firmware_relocates_link})
    set(relocations --relocations "${so}")
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND "${CMAKE_LINKER}" -nostdlib --no-undefined -znocombreloc -znoexecstack
            -T "${VORN_IMAGE_LINKER_SCRIPT}" -shared -Bsymbolic --build-id=none ${link_options} -o "${so}"
            ${start} ${arg_OBJECTS} ${arg_LIBRARIES}
            "${VORN_GNU_EFI_LIBEFI}" "${VORN_GNU_EFI_LIBGNUEFI}" "${VORN_IMAGE_LIBGCC}"
    ${keep_debug}
    COMMAND "${CMAKE_OBJCOPY}" ${arg_SECTIONS} ${strip} ${vorn_pe_target} "${so}" "${arg_OUTPUT}"
    COMMAND $<TARGET_FILE:efi-finalize> ${relocations} "${arg_OUTPUT}"
    DEPENDS ${arg_DEPENDS} "${VORN_IMAGE_LINKER_SCRIPT}" ${start_depends}
            "${VORN_GNU_EFI_LIBEFI}" "${VORN_GNU_EFI_LIBGNUEFI}" efi-finalize
    COMMAND_EXPAND_LISTS
    COMMENT "${arg_COMMENT}")
endfunction()
