# SPDX-License-Identifier: BSD-2-Clause
# OpenSSL's libcrypto and the C library layer beneath it, for the UEFI image:
# the image links the crypto library itself, nothing is left to the firmware.
#
# At configure time this runs scripts/openssl-uefi.sh, which builds libcrypto
# once per version and configuration into the cache (VORN_CACHE_DIR,
# cmake/cache-dir.cmake) and prints its prefix. It hands the script the compiler and the compile flags of
# cmake/image-toolchain.cmake (included first). It defines:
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
#   VORN_OPENSSL_IDENT    the version of that OpenSSL, as the image records it
#                         ("3.0.22, Debian source package openssl 3.0.22-1~deb12u2").
#   VORN_OPENSSL_VERSION, VORN_OPENSSL_SOURCE   build settings: the Debian source
#                         version fetched with apt (pinned here), or a given source.
#   VORN_OPENSSL_ASM      option, ON: the assembly build; OFF: the C-only one.
#   VORN_OPENSSL_LIBCRYPTO, VORN_LIBC_COMPILE_OPTIONS   for hand-written links.
#   vorn_openssl_image_prefix(ASM OUT)   the prefix of the build with assembly
#                         (ASM 1) or without (0), building it if needed.
#
# Link order for ld (archives resolve left to right):
#   <image objects> libcrypto.a libvorn_libc.a libefi.a libgnuefi.a libgcc.a
# libefi.a comes after the layer because it supplies memcpy and memset, which
# the layer deliberately does not define.
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/image-toolchain.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/cache-dir.cmake")

cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH VORN_REPO_DIR)
set(VORN_OPENSSL_SCRIPT "${VORN_REPO_DIR}/scripts/openssl-uefi.sh")
set(VORN_LIBC_DIR "${VORN_REPO_DIR}/efi/libc")

# The OpenSSL inside the image: Debian's source package of exactly this version, or a
# given source. The default moves only with a change here, so that a build says which
# OpenSSL it carries whatever the archive offers that day.
set(VORN_OPENSSL_PINNED_VERSION "3.0.20-1~deb12u2")
set(VORN_OPENSSL_VERSION "${VORN_OPENSSL_PINNED_VERSION}" CACHE STRING
    "Debian source version of the OpenSSL built into the image, fetched with apt-get source")
set(VORN_OPENSSL_SOURCE "" CACHE FILEPATH
    "OpenSSL 3 source for the image instead of the fetched one: an unpacked tree or a tarball of one")
if(NOT VORN_OPENSSL_SOURCE STREQUAL "")
  get_filename_component(VORN_OPENSSL_SOURCE_PATH "${VORN_OPENSSL_SOURCE}" ABSOLUTE)
  if(NOT EXISTS "${VORN_OPENSSL_SOURCE_PATH}")
    message(FATAL_ERROR "VORN_OPENSSL_SOURCE: no such file or directory: ${VORN_OPENSSL_SOURCE_PATH}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VORN_OPENSSL_SOURCE_PATH}")
else()
  set(VORN_OPENSSL_SOURCE_PATH "")
endif()

# OFF builds the C-only libcrypto (its own cache entry): for comparison, or for a
# toolchain without a usable assembler.
option(VORN_OPENSSL_ASM "OpenSSL's x86_64 assembly, chosen at run time by CPU, inside the image" ON)
if(VORN_OPENSSL_ASM)
  set(VORN_OPENSSL_ASM_FLAG 1)
else()
  set(VORN_OPENSSL_ASM_FLAG 0)
endif()

# The C environment of the layer and libcrypto (VORN_IMAGE_LIBC_ENVIRONMENT) for
# targets. SHELL: keeps each option with its argument; CMake
# would otherwise drop the repeated -isystem as a duplicate.
set(VORN_LIBC_COMPILE_OPTIONS "")
set(option_with_argument "")
foreach(word IN LISTS VORN_IMAGE_LIBC_ENVIRONMENT)
  if(option_with_argument)
    list(APPEND VORN_LIBC_COMPILE_OPTIONS "SHELL:${option_with_argument} ${word}")
    set(option_with_argument "")
  elseif(word MATCHES "^-(isystem|include)$")
    set(option_with_argument "${word}")
  else()
    list(APPEND VORN_LIBC_COMPILE_OPTIONS "${word}")
  endif()
endforeach()
function(vorn_openssl_image_prefix asm out)
  # libcrypto's flags: the image's library flags (each function and variable in a
  # section of its own, which the image's link drops when nothing reaches it), in the
  # layer's C environment. The script adds what only OpenSSL's sources need. Its C code
  # is optimised for size (-Os after the flags' -O2): it is most of the image, which the
  # firmware reads and hashes at every boot, while the digests and big-number
  # arithmetic that a verification spends its time in are assembly.
  list(JOIN VORN_IMAGE_LIBRARY_FLAGS " " library_flags)
  list(JOIN VORN_IMAGE_LIBC_ENVIRONMENT " " environment)
  cmake_path(GET CMAKE_CURRENT_FUNCTION_LIST_DIR PARENT_PATH repo)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "VORN_CACHE_DIR=${VORN_CACHE_DIR_ABSOLUTE}" "VORN_OPENSSL_ASM=${asm}" "VORN_OPENSSL_CC=${VORN_IMAGE_CC}"
            "VORN_OPENSSL_VERSION=${VORN_OPENSSL_VERSION}" "VORN_OPENSSL_SOURCE=${VORN_OPENSSL_SOURCE_PATH}"
            "VORN_OPENSSL_CFLAGS=${library_flags} -Os ${environment}"
            bash "${repo}/scripts/openssl-uefi.sh"
    OUTPUT_VARIABLE prefix
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${prefix}/lib/libcrypto.a")
    message(FATAL_ERROR "scripts/openssl-uefi.sh (VORN_OPENSSL_ASM=${asm}) failed (${result}); see its output above")
  endif()
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

vorn_openssl_image_prefix(${VORN_OPENSSL_ASM_FLAG} VORN_OPENSSL_PREFIX)
message(STATUS "OpenSSL for the image: ${VORN_OPENSSL_PREFIX}")
set(VORN_OPENSSL_LIBCRYPTO "${VORN_OPENSSL_PREFIX}/lib/libcrypto.a")
# The source it was built from, whose licence text is installed with the image.
file(STRINGS "${VORN_OPENSSL_PREFIX}/vorn-build.txt" vorn_openssl_configure REGEX "^configure: ")
string(REGEX REPLACE "^configure: ([^ ]*)/Configure .*" "\\1" VORN_OPENSSL_SOURCE_DIR "${vorn_openssl_configure}")
file(STRINGS "${VORN_OPENSSL_PREFIX}/vorn-build.txt" vorn_openssl_ident REGEX "^ident: ")
string(REGEX REPLACE "^ident: " "" VORN_OPENSSL_IDENT "${vorn_openssl_ident}")
if(VORN_OPENSSL_IDENT STREQUAL "")
  message(FATAL_ERROR "${VORN_OPENSSL_PREFIX}/vorn-build.txt names no OpenSSL version")
endif()
message(STATUS "OpenSSL in the image: ${VORN_OPENSSL_IDENT}")
# The image's identification of its OpenSSL (efi/openssl_ident.cpp) and the tools'
# --version read this header.
vorn_write_if_changed("${VORN_GENERATED}/base/openssl_ident.h"
  "// Generated by the build: the OpenSSL inside the image.\n#define VORN_OPENSSL_IDENT \"${VORN_OPENSSL_IDENT}\"\n")
if(NOT EXISTS "${VORN_OPENSSL_SOURCE_DIR}/LICENSE.txt")
  message(FATAL_ERROR "The licence of the image's OpenSSL is not at ${VORN_OPENSSL_SOURCE_DIR}/LICENSE.txt "
                      "(from ${VORN_OPENSSL_PREFIX}/vorn-build.txt)")
endif()

# The script's cache key covers itself, the flags it is handed and the layer's
# headers: configure again when the script or a header changes, so the library is
# rebuilt to match.
file(GLOB_RECURSE libc_headers CONFIGURE_DEPENDS "${VORN_LIBC_DIR}/include/*.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${VORN_OPENSSL_SCRIPT}" ${libc_headers})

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
  ${VORN_IMAGE_LIBRARY_FLAGS} ${VORN_IMAGE_CXX_FLAGS}
  # Keeps GCC from turning the byte loops of memmove and friends into calls to
  # the very functions being defined.
  -fno-tree-loop-distribute-patterns
  -Wall -Wextra
  ${VORN_LIBC_COMPILE_OPTIONS})
set_target_properties(vorn_libc PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden)
