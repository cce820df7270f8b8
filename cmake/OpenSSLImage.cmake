# OpenSSL's libcrypto and the C library layer beneath it, for the UEFI image:
# the image links the crypto library itself, nothing is left to the firmware.
#
# At configure time this runs scripts/openssl-uefi.sh, which builds libcrypto
# once per version and configuration into a cache outside the work tree and
# prints its prefix. It defines:
#
#   vorn::openssl_image   IMPORTED STATIC library: that libcrypto.a. Linking it
#                         gives a target the OpenSSL headers and what an image
#                         file needs to include them: the C layer's headers and
#                         openssl_uefi_env.h forced in front (UEFI types, BIGNUM
#                         word size).
#   vorn_libc             STATIC library: efi/libc/*.cpp, the C functions
#                         libcrypto calls, compiled with the image's flags.
#                         Its malloc/realloc/free call crypto_pool_* of
#                         crypto/memory.cpp, which the image objects provide.
#   VORN_OPENSSL_PREFIX   the cache prefix (include/, lib/libcrypto.a).
#   VORN_OPENSSL_ASM      option, ON: the assembly build; OFF: the C-only one.
#   VORN_OPENSSL_LIBCRYPTO, VORN_LIBC_COMPILE_OPTIONS   for hand-written links.
#
# Link order for ld (archives resolve left to right):
#   <image objects> libcrypto.a libvorn_libc.a libefi.a libgnuefi.a libgcc.a
# libefi.a comes after the layer because it supplies memcpy and memset, which
# the layer deliberately does not define.
include_guard(GLOBAL)

cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH VORN_REPO_DIR)
set(VORN_OPENSSL_SCRIPT "${VORN_REPO_DIR}/scripts/openssl-uefi.sh")
set(VORN_LIBC_DIR "${VORN_REPO_DIR}/efi/libc")

# OFF builds the C-only libcrypto (its own cache entry): for comparison, or for a
# toolchain without a usable assembler.
option(VORN_OPENSSL_ASM "OpenSSL's x86_64 assembly, chosen at run time by CPU, inside the image" ON)
if(VORN_OPENSSL_ASM)
  set(VORN_OPENSSL_ASM_FLAG 1)
else()
  set(VORN_OPENSSL_ASM_FLAG 0)
endif()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "VORN_OPENSSL_ASM=${VORN_OPENSSL_ASM_FLAG}" bash "${VORN_OPENSSL_SCRIPT}"
  OUTPUT_VARIABLE VORN_OPENSSL_PREFIX
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE openssl_result)
if(NOT openssl_result EQUAL 0 OR NOT EXISTS "${VORN_OPENSSL_PREFIX}/lib/libcrypto.a")
  message(FATAL_ERROR "scripts/openssl-uefi.sh failed (${openssl_result}); see its output above")
endif()
message(STATUS "OpenSSL for the image: ${VORN_OPENSSL_PREFIX}")
set(VORN_OPENSSL_LIBCRYPTO "${VORN_OPENSSL_PREFIX}/lib/libcrypto.a")

# The script's cache key covers itself and the layer's headers: configure again
# when either changes, so the library is rebuilt to match.
file(GLOB_RECURSE libc_headers CONFIGURE_DEPENDS "${VORN_LIBC_DIR}/include/*.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${VORN_OPENSSL_SCRIPT}" ${libc_headers})

execute_process(COMMAND gcc -print-file-name=include
                OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)

# The C environment libcrypto was compiled in (scripts/openssl-uefi.sh): no
# system headers, the layer's own and the compiler's freestanding ones.
# SHELL: keeps each pair together; CMake would otherwise drop the repeated
# -isystem as a duplicate.
set(VORN_LIBC_COMPILE_OPTIONS
  -nostdinc "SHELL:-isystem ${VORN_LIBC_DIR}/include" "SHELL:-isystem ${gcc_include}"
  "SHELL:-include openssl_uefi_env.h")

add_library(vorn::openssl_image STATIC IMPORTED GLOBAL)
set_target_properties(vorn::openssl_image PROPERTIES
  IMPORTED_LOCATION "${VORN_OPENSSL_LIBCRYPTO}"
  # Imported include directories are system ones (-isystem): the layer's
  # <string.h> etc. come before the host's.
  INTERFACE_INCLUDE_DIRECTORIES "${VORN_OPENSSL_PREFIX}/include;${VORN_LIBC_DIR}/include"
  INTERFACE_COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-include openssl_uefi_env.h>")

file(GLOB libc_sources CONFIGURE_DEPENDS "${VORN_LIBC_DIR}/*.cpp")
add_library(vorn_libc STATIC ${libc_sources})
target_include_directories(vorn_libc PRIVATE "${VORN_REPO_DIR}")
target_compile_options(vorn_libc PRIVATE
  -O2 -ffreestanding -fno-stack-protector -fno-stack-check -fpic -fshort-wchar
  -mno-red-zone -maccumulate-outgoing-args -fno-strict-aliasing
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fvisibility=hidden
  -DGNU_EFI_USE_MS_ABI
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  # Keeps GCC from turning the byte loops of memmove and friends into calls to
  # the very functions being defined.
  -fno-tree-loop-distribute-patterns
  -Wall -Wextra
  ${VORN_LIBC_COMPILE_OPTIONS})
set_target_properties(vorn_libc PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden)
