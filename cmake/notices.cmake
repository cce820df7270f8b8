# SPDX-License-Identifier: BSD-2-Clause
# NOTICES, written from this build's own inputs: which images it makes, the OpenSSL
# source those carry (the Debian source package it fetched or the source it was given), the gnu-efi they were linked with, and the JSON library compiled into
# the tools, each with the file its licence is installed as.
#
# vorn_write_notices(OUT) writes it; the caller installs OUT and the licence files.
include_guard(GLOBAL)

function(vorn_package_version package out)
  set(${out} "" PARENT_SCOPE)
  find_program(vorn_dpkg_query dpkg-query)
  if(vorn_dpkg_query)
    execute_process(COMMAND "${vorn_dpkg_query}" -W -f=\${Version} "${package}"
                    OUTPUT_VARIABLE v RESULT_VARIABLE r ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(r EQUAL 0 AND NOT v STREQUAL "")
      set(${out} "${v}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(vorn_write_notices out)
  # KeyWarden is built from the same libraries and the same OpenSSL as vorn.
  set(images "${VORN_IMAGE_NAME}.efi, kw${VORN_IMAGE_ARCH}.efi")
  if(VORN_AA64)
    string(APPEND images ", vornaa64.efi, kwaa64.efi")
  endif()
  # The OpenSSL source this build was given (VORN_OPENSSL_SOURCE, named by its last path
  # part, not where it lay) or fetched: the cached library may have been built first
  # from the same tree reached the other way, so its own record does not say.
  get_directory_property(ident DIRECTORY "${CMAKE_SOURCE_DIR}/efi" DEFINITION VORN_OPENSSL_IDENT)
  string(REGEX REPLACE ",.*" "" upstream "${ident}")
  if(NOT VORN_OPENSSL_SOURCE STREQUAL "")
    get_filename_component(given "${VORN_OPENSSL_SOURCE}" NAME)
    set(openssl_from "built from the given source ${given}")
  else()
    set(openssl_from "built from Debian's source package openssl ${VORN_OPENSSL_VERSION}")
  endif()
  vorn_package_version(gnu-efi gnu_efi_version)
  if(NOT gnu_efi_version STREQUAL "" AND VORN_GNU_EFI_COPYRIGHT STREQUAL "/usr/share/doc/gnu-efi/copyright")
    set(gnu_efi_from "from Debian's gnu-efi package ${gnu_efi_version}")
  else()
    set(gnu_efi_from "from the gnu-efi whose copyright file is ${VORN_GNU_EFI_COPYRIGHT}")
  endif()
  if(VORN_AA64)
    get_filename_component(aa64_tree "${vorn_aa64_gnu_efi}" NAME)
    string(APPEND gnu_efi_from " (vornaa64.efi: gnu-efi for arm64, ${aa64_tree})")
  endif()
  vorn_package_version(nlohmann-json3-dev json_version)
  if(json_version STREQUAL "")
    set(json_version "${nlohmann_json_VERSION}")
  endif()
  vorn_package_version(libssl3 libssl_version)
  if(NOT libssl_version STREQUAL "")
    set(libssl_version " ${libssl_version}")
  endif()
  string(CONCAT text
    "Third-party code in ${images}\n"
    "(written by the build from the inputs it used)\n"
    "\n"
    "vorn itself is under the BSD 2-Clause License (LICENSE). The UEFI image carries code\n"
    "of two other projects, linked in at build time; the host tools carry a third. Their\n"
    "licences are installed beside this file:\n"
    "\n"
    "- OpenSSL ${upstream}: its libcrypto (digests, X.509, PKCS#7 and the public-key code\n"
    "  that verifies signatures), under the Apache License 2.0,\n"
    "  ${openssl_from}.\n"
    "  Its licence text is installed as openssl-LICENSE.txt, copied from that source.\n"
    "\n"
    "- gnu-efi: its start-up object (crt0, with the self-relocation at entry) and its\n"
    "  libraries libefi and libgnuefi, under BSD-style licences,\n"
    "  ${gnu_efi_from}.\n"
    "  Its copyright file, with every notice and licence text, is installed as\n"
    "  gnu-efi-copyright.\n"
    "\n"
    "- nlohmann-json ${json_version} (JSON for Modern C++), a header-only library compiled into\n"
    "  vorn-tool and vorn-varstore, under the MIT License. Its copyright file is installed\n"
    "  as nlohmann-json-copyright.\n"
    "\n"
    "The host tools link the host's libcrypto (Debian's libssl3${libssl_version}) dynamically;\n"
    "its licence comes with that package.\n")
  vorn_write_if_changed("${out}" "${text}")
endfunction()
