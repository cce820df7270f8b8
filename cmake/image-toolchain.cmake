# SPDX-License-Identifier: BSD-2-Clause
# The toolchain of the UEFI image, written once for everything that goes into it: the
# image itself, the test images, the C library layer and OpenSSL's libcrypto.
#
# Found here (cache variables; set one with -D to use another file):
#   VORN_GNU_EFI_INCLUDE_DIR   gnu-efi's headers (efi.h; x86_64/ and protocol/ below it)
#   VORN_GNU_EFI_CRT0          its start-up object, which self-relocates and calls efi_main
#   VORN_GNU_EFI_LIBEFI, VORN_GNU_EFI_LIBGNUEFI   its libraries
#   VORN_IMAGE_CC              the C compiler whose libgcc and freestanding headers the
#                              image uses, and which builds OpenSSL
#   CMAKE_LINKER, CMAKE_OBJCOPY   (CMake's own) link the image and convert it to PE32+
# Defined here:
#   GNU_EFI_INCLUDES           the include directories of gnu-efi
#   VORN_IMAGE_LINKER_SCRIPT   efi/vornx64.lds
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

# ---- Inputs ---------------------------------------------------------------------------
find_path(VORN_GNU_EFI_INCLUDE_DIR efi.h PATH_SUFFIXES efi DOC "gnu-efi's header directory (efi.h)")
find_file(VORN_GNU_EFI_CRT0 crt0-efi-x86_64.o PATH_SUFFIXES lib DOC "gnu-efi's crt0 for x86_64")
find_library(VORN_GNU_EFI_LIBEFI NAMES libefi.a DOC "gnu-efi's libefi.a")
find_library(VORN_GNU_EFI_LIBGNUEFI NAMES libgnuefi.a DOC "gnu-efi's libgnuefi.a")
find_program(VORN_IMAGE_CC gcc DOC "C compiler for libgcc, the freestanding headers and OpenSSL")
foreach(v VORN_GNU_EFI_INCLUDE_DIR VORN_GNU_EFI_CRT0 VORN_GNU_EFI_LIBEFI VORN_GNU_EFI_LIBGNUEFI
          VORN_IMAGE_CC)
  if(NOT ${v})
    message(FATAL_ERROR "${v} not found (gnu-efi and gcc are needed; or set ${v} with -D)")
  endif()
endforeach()
set(GNU_EFI_INCLUDES "${VORN_GNU_EFI_INCLUDE_DIR}" "${VORN_GNU_EFI_INCLUDE_DIR}/x86_64"
    "${VORN_GNU_EFI_INCLUDE_DIR}/protocol")
set(VORN_IMAGE_LINKER_SCRIPT "${vorn_toolchain_repo}/efi/vornx64.lds")
execute_process(COMMAND "${VORN_IMAGE_CC}" -print-libgcc-file-name
                OUTPUT_VARIABLE VORN_IMAGE_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${VORN_IMAGE_CC}" -print-file-name=include
                OUTPUT_VARIABLE VORN_IMAGE_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# ---- Compile flags --------------------------------------------------------------------
# The firmware's environment, for every object in the image: position-independent code
# for crt0's self-relocation, 16-bit wchar_t as UEFI's CHAR16, no red zone (firmware
# interrupts use our stack), gnu-efi's calls in the UEFI convention, no unwind tables
# (nothing unwinds), nothing exported; each function and variable in a section of its
# own, so that the image's link (--gc-sections) drops what nothing reaches.
set(vorn_image_environment
    -fno-stack-check -fpic -fshort-wchar -mno-red-zone -maccumulate-outgoing-args
    -fno-strict-aliasing -fno-asynchronous-unwind-tables -fno-unwind-tables -fvisibility=hidden
    -ffunction-sections -fdata-sections -DGNU_EFI_USE_MS_ABI)
# The stack protector reads its guard from a global (there is no thread-local storage
# in firmware); efi_main seeds it (vorn/stack_guard.h).
set(VORN_IMAGE_STACK_PROTECTOR_FLAGS -fstack-protector-strong -mstack-protector-guard=global)
set(VORN_IMAGE_FLAGS
    -ffreestanding ${VORN_IMAGE_STACK_PROTECTOR_FLAGS} ${vorn_image_environment}
    -DVORN_IMAGE=1 -g -O2 ${VORN_PREFIX_MAP})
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
# Links the objects after gnu-efi's crt0 as an ELF shared object (file.so beside
# file.efi) with the image's linker script, keeps the debug information in DEBUG_FILE
# when one is named, converts SECTIONS to a PE32+ EFI application (STRIP: without
# symbols) and finalises it with efi-finalize (NX flag, protection checks, checksum).
# FIRMWARE_RELOCATES: no crt0 and no self-relocation; the objects bring their own
# _start, the link drops every section nothing reaches (--gc-sections), and
# efi-finalize writes the ELF relocations as the PE base-relocation table the firmware
# applies when it loads the image (SECTIONS then leave the ELF dynamic sections out).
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
  set(start "${VORN_GNU_EFI_CRT0}")
  set(gc "")
  set(relocations "")
  if(arg_FIRMWARE_RELOCATES)
    set(start "")
    set(gc --gc-sections)
    set(relocations --relocations "${so}")
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND "${CMAKE_LINKER}" -nostdlib --no-undefined -znocombreloc -znoexecstack
            -T "${VORN_IMAGE_LINKER_SCRIPT}" -shared -Bsymbolic --build-id=none ${gc} -o "${so}"
            ${start} ${arg_OBJECTS} ${arg_LIBRARIES}
            "${VORN_GNU_EFI_LIBEFI}" "${VORN_GNU_EFI_LIBGNUEFI}" "${VORN_IMAGE_LIBGCC}"
    ${keep_debug}
    COMMAND "${CMAKE_OBJCOPY}" ${arg_SECTIONS} ${strip} --target efi-app-x86_64 "${so}" "${arg_OUTPUT}"
    COMMAND $<TARGET_FILE:efi-finalize> ${relocations} "${arg_OUTPUT}"
    DEPENDS ${arg_DEPENDS} "${VORN_IMAGE_LINKER_SCRIPT}" "${VORN_GNU_EFI_CRT0}"
            "${VORN_GNU_EFI_LIBEFI}" "${VORN_GNU_EFI_LIBGNUEFI}" efi-finalize
    COMMAND_EXPAND_LISTS
    COMMENT "${arg_COMMENT}")
endfunction()
