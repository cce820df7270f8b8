# SPDX-License-Identifier: BSD-2-Clause
# The programs of the boot chain in the QEMU scenarios: a second stage that uses
# vorn_lock, one that checks its own relocation, stand-ins for KeyWarden and the
# recovery program, a starter of vorn that lowers the firmware's variable limit, and
# payloads for the second stage to verify
# (signed, unsigned, allowed or denied by digest, revoked by SBAT; the scenarios sign
# them and preset the lists).

set(test_image_common "${CMAKE_CURRENT_LIST_DIR}/test_image.cpp")
vorn_add_test_efi_app(stage2 "${CMAKE_CURRENT_LIST_DIR}/stage2.cpp"
                      "${CMAKE_CURRENT_LIST_DIR}/sha256.cpp" "${test_image_common}")
# The same second stage at 16 MiB, for fetches that pass the first network buffer.
vorn_add_test_efi_app(stage2-large "${CMAKE_CURRENT_LIST_DIR}/stage2.cpp"
                      "${CMAKE_CURRENT_LIST_DIR}/sha256.cpp" "${test_image_common}"
                      "${CMAKE_CURRENT_LIST_DIR}/ballast.cpp")
vorn_add_test_efi_app(keywarden "${CMAKE_CURRENT_LIST_DIR}/keywarden.cpp" "${test_image_common}")
vorn_add_test_efi_app(recovery "${CMAKE_CURRENT_LIST_DIR}/recovery.cpp" "${test_image_common}")
vorn_add_test_efi_app(varlimit "${CMAKE_CURRENT_LIST_DIR}/varlimit.cpp" "${test_image_common}")

# A second stage that tells whether vorn applied its base relocations.
vorn_add_test_efi_app(reloc-probe "${CMAKE_CURRENT_LIST_DIR}/relocprobe.cpp")

foreach(payload payload payload-digest payload-denied payload-revoked-base)
  vorn_add_test_efi_app(${payload} "${CMAKE_CURRENT_LIST_DIR}/payload.cpp")
  target_compile_definitions(test-efi-${payload}-objs PRIVATE "VORN_TEST_PAYLOAD=u\"${payload}\"")
endforeach()

# A payload that the second stage starts through LoadImage and StartImage: it looks
# for vorn_lock, calls ExitBootServices and reports on the serial port.
vorn_add_test_efi_app(payload-exits "${CMAKE_CURRENT_LIST_DIR}/payload.cpp" "${test_image_common}")
target_compile_definitions(test-efi-payload-exits-objs PRIVATE "VORN_TEST_PAYLOAD=u\"payload-exits\""
                           VORN_TEST_PAYLOAD_EXITS)

# A generation below the one the revocation scenarios preset in SbatLevel.
set(revoked_csv "${VORN_TEST_IMAGE_DIR}/payload-revoked.csv")
file(WRITE "${revoked_csv}.in"
     "sbat,1,SBAT Version,sbat,1,-\nvorn-test-payload,1,vorn tests,vorn-test-payload,1,-\n")
configure_file("${revoked_csv}.in" "${revoked_csv}" COPYONLY)
set(revoked "${VORN_TEST_IMAGE_DIR}/payload-revoked.efi")
add_custom_command(
  OUTPUT "${revoked}"
  COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/add-sbat.sh" $<TARGET_FILE:efi-finalize>
          "${VORN_TEST_IMAGE_DIR}/payload-revoked-base.efi" "${revoked_csv}" "${revoked}"
          "${CMAKE_OBJCOPY}" "${CMAKE_OBJDUMP}"
  DEPENDS test-efi-payload-revoked-base "${VORN_TEST_IMAGE_DIR}/payload-revoked-base.efi"
          "${revoked_csv}" "${CMAKE_CURRENT_LIST_DIR}/add-sbat.sh" efi-finalize
  COMMENT "Adding .sbat to payload-revoked.efi")
add_custom_target(test-efi-payload-revoked DEPENDS "${revoked}")
add_dependencies(vorn_test_images test-efi-payload-revoked)
set_property(TARGET vorn_test_images APPEND PROPERTY VORN_TEST_IMAGES "${revoked}")

# The QEMU scenarios take these from the build directory: build them with everything else.
add_custom_target(vorn_chain_images ALL)
add_dependencies(vorn_chain_images test-efi-stage2 test-efi-stage2-large test-efi-keywarden
                 test-efi-recovery test-efi-varlimit test-efi-payload test-efi-payload-digest
                 test-efi-payload-denied test-efi-payload-revoked test-efi-payload-exits
                 test-efi-reloc-probe)
