# SPDX-License-Identifier: BSD-2-Clause
# A second build of the image for the distributor's scenarios, linked from the same
# objects as vornx64.efi (vornaa64.efi in the AArch64 build): a .vendor_cert section
# holding a CA certificate the tests make here, and a SkuSiPolicy signers value of 131
# test bytes (not the outside party's data, which these machines do not have). The
# default image stays without vendor data. Each build makes its own CA.
#
#   tests/vendor/vendor-ca.{key,pem,der}   the built-in CA
#   tests/vendor/vendor-signer.{key,pem}   a code-signing key under it
#   tests/vendor/ssp-signers.bin           the 131 test bytes (byte i is (7 * i + 3) mod 256)
#   vornx64-vendor.efi                     the image, unsigned (the scenarios sign it);
#                                          vornaa64-vendor.efi in the AArch64 build

set(vendor_dir "${CMAKE_BINARY_DIR}/tests/vendor")
set(vendor_ca_der "${vendor_dir}/vendor-ca.der")
add_custom_command(
  OUTPUT "${vendor_ca_der}" "${vendor_dir}/vendor-signer.pem" "${vendor_dir}/vendor-signer.key"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${vendor_dir}"
  COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/make-vendor-ca.sh" "${vendor_dir}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/make-vendor-ca.sh"
  COMMENT "Making the test vendor CA")

set(ssp_bytes "")
set(ssp_hex "")
foreach(i RANGE 130)
  math(EXPR b "(7 * ${i} + 3) % 256")
  math(EXPR h "${b}" OUTPUT_FORMAT HEXADECIMAL)
  list(APPEND ssp_bytes "${h}")
endforeach()
string(REPLACE ";" "," ssp_bytes "${ssp_bytes}")

set(vendor_sections "${CMAKE_BINARY_DIR}/generated/sections-vendor.S")
set(VORN_VENDOR_CERT_INCBIN "\t.incbin \"${vendor_ca_der}\"")
set(VORN_VENDOR_DBX_INCBIN "")
configure_file("${CMAKE_SOURCE_DIR}/efi/sections.S.in" "${vendor_sections}" @ONLY)
set_source_files_properties("${vendor_sections}" PROPERTIES OBJECT_DEPENDS "${vendor_ca_der}")

# Only the two sources that carry the build inputs are compiled again (the objects of
# the cross build end in .obj).
add_library(vorn_image_vendor_objs OBJECT "${vendor_sections}" "${CMAKE_SOURCE_DIR}/sbat/ssp.cpp")
target_include_directories(vorn_image_vendor_objs PRIVATE ${VORN_INCLUDES} ${GNU_EFI_INCLUDES})
target_compile_options(vorn_image_vendor_objs PRIVATE ${VORN_IMAGE_COMPILE_OPTIONS})
target_compile_definitions(vorn_image_vendor_objs PRIVATE "VORN_SSP_SIGNERS_BYTES=${ssp_bytes}")
set_target_properties(vorn_image_vendor_objs PROPERTIES POSITION_INDEPENDENT_CODE ON
                      CXX_VISIBILITY_PRESET hidden)

get_directory_property(pe_sections DIRECTORY "${CMAKE_SOURCE_DIR}/efi" DEFINITION VORN_PE_SECTIONS)
get_directory_property(libcrypto DIRECTORY "${CMAKE_SOURCE_DIR}/efi" DEFINITION VORN_OPENSSL_LIBCRYPTO)
set(vendor_efi "${CMAKE_BINARY_DIR}/${VORN_IMAGE_NAME}-vendor.efi")
set(shared_objs "$<FILTER:$<TARGET_OBJECTS:vorn_image_objs>,EXCLUDE,(sections\\.S|ssp\\.cpp)\\.o(bj)?$>")
vorn_link_efi_image(
  OUTPUT "${vendor_efi}" FIRMWARE_RELOCATES
  OBJECTS ${shared_objs} $<TARGET_OBJECTS:vorn_image_vendor_objs>
  LIBRARIES "${libcrypto}" $<TARGET_FILE:vorn_libc>
  SECTIONS ${pe_sections}
  DEPENDS vorn_image_objs vorn_image_vendor_objs $<TARGET_OBJECTS:vorn_image_objs>
          $<TARGET_OBJECTS:vorn_image_vendor_objs> vorn_libc
  COMMENT "Linking ${VORN_IMAGE_NAME}-vendor.efi (test vendor CA, test SkuSiPolicy signers)")
add_custom_target(${VORN_IMAGE_NAME}_vendor ALL DEPENDS "${vendor_efi}")
