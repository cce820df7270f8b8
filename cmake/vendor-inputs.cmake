# SPDX-License-Identifier: BSD-2-Clause
# Configure-time checks of the vendor data built into .vendor_cert.
#
#   vorn_check_vendor_certificate(FILE)
# FILE must be exactly one X.509 certificate in DER, the form vorn reads; a PEM file is
# refused with the command that converts it. The openssl command decodes it and its
# DER encoding must give the file's bytes back, so that nothing trails the certificate.
#
#   vorn_check_signature_lists(FILE SETTING)
# FILE must be a block of EFI signature lists that vorn's list walk reads to its end:
# each list's 28-byte header inside the file, its size covering its header and a whole
# number of entries (at least one, each an owner GUID and some data), the lists
# filling the file exactly.
include_guard(GLOBAL)

function(vorn_check_vendor_certificate file)
  find_program(VORN_OPENSSL_COMMAND openssl DOC "openssl command, to check the vendor certificate")
  if(NOT VORN_OPENSSL_COMMAND)
    message(FATAL_ERROR "VORN_VENDOR_CERT: checking ${file} needs the openssl command (Debian's openssl package)")
  endif()
  file(READ "${file}" head LIMIT 64)
  if(head MATCHES "-----BEGIN")
    message(FATAL_ERROR "VORN_VENDOR_CERT: ${file} is in PEM form; vorn builds the certificate in as DER. "
                        "Convert it with: openssl x509 -in ${file} -outform DER -out vendor.der")
  endif()
  set(reencoded "${CMAKE_BINARY_DIR}/generated/vendor-cert-check.der")
  execute_process(COMMAND "${VORN_OPENSSL_COMMAND}" x509 -inform DER -in "${file}" -outform DER -out "${reencoded}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE why)
  if(NOT result EQUAL 0)
    string(STRIP "${why}" why)
    message(FATAL_ERROR "VORN_VENDOR_CERT: ${file} is not an X.509 certificate in DER form (openssl: ${why})")
  endif()
  file(SHA256 "${file}" given)
  file(SHA256 "${reencoded}" decoded)
  file(REMOVE "${reencoded}")
  if(NOT given STREQUAL decoded)
    message(FATAL_ERROR "VORN_VENDOR_CERT: ${file} is not exactly one DER certificate (more data follows it, "
                        "or it is not in DER's one encoding); give the certificate alone")
  endif()
endfunction()

# The little-endian 32-bit field at byte `at` of the hex text `hex`.
function(vorn_le32 hex at out)
  math(EXPR char "${at} * 2")
  string(SUBSTRING "${hex}" ${char} 8 field)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" swapped "${field}")
  math(EXPR value "0x${swapped}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

function(vorn_check_signature_lists file setting)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" chars)
  math(EXPR size "${chars} / 2")
  if(size EQUAL 0)
    message(FATAL_ERROR "${setting}: ${file} is empty; give a file of EFI signature lists (sbsiglist, efisiglist "
                        "or cert-to-efi-sig-list make them)")
  endif()
  set(at 0)
  while(at LESS size)
    math(EXPR left "${size} - ${at}")
    if(left LESS 28)
      message(FATAL_ERROR "${setting}: ${file} is not a block of EFI signature lists: ${left} bytes at offset "
                          "${at} cannot hold a list header (28 bytes). A bare certificate or digest must be "
                          "wrapped in a signature list first (sbsiglist does it)")
    endif()
    math(EXPR f16 "${at} + 16")
    math(EXPR f20 "${at} + 20")
    math(EXPR f24 "${at} + 24")
    vorn_le32("${hex}" ${f16} list_size)
    vorn_le32("${hex}" ${f20} header_size)
    vorn_le32("${hex}" ${f24} entry_size)
    math(EXPR body "${list_size} - 28 - ${header_size}")
    if(list_size GREATER left OR body LESS 0 OR entry_size LESS 17)
      message(FATAL_ERROR "${setting}: ${file} is not a block of EFI signature lists: the list at offset ${at} "
                          "gives a size of ${list_size} bytes (${left} left), a header of ${header_size} and "
                          "entries of ${entry_size}. A bare certificate or digest must be wrapped in a "
                          "signature list first (sbsiglist does it)")
    endif()
    math(EXPR whole "${body} % ${entry_size}")
    if(NOT whole EQUAL 0 OR body EQUAL 0)
      message(FATAL_ERROR "${setting}: ${file}: the signature list at offset ${at} does not hold a whole number "
                          "of ${entry_size}-byte entries (${body} bytes after its headers)")
    endif()
    math(EXPR at "${at} + ${list_size}")
  endwhile()
endfunction()
