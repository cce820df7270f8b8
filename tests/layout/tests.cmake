# SPDX-License-Identifier: BSD-2-Clause
# The built image's layout, read back with objdump.
add_test(NAME image-layout-meets-first-stage-loader-rules
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-image.sh" "${CMAKE_BINARY_DIR}/vornx64.efi")
# The stack protector in the linked image, read back with objdump.
add_test(NAME image-functions-check-a-seeded-stack-guard
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-stack-protector.sh" "${CMAKE_BINARY_DIR}/vornx64.so")
# The same for the AArch64 image, with the cross binutils' objdump.
if(VORN_AA64)
  add_test(NAME aa64-image-layout-meets-first-stage-loader-rules
           COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-image.sh" "${CMAKE_BINARY_DIR}/vornaa64.efi"
                   pei-aarch64-little aarch64-linux-gnu-objdump)
  add_test(NAME aa64-image-functions-check-a-seeded-stack-guard
           COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-stack-protector.sh" "${VORN_AA64_BUILD}/vornaa64.so"
                   aarch64-linux-gnu-objdump)
endif()
# The SkuSiPolicy signers build input is checked at configure time.
add_test(NAME ssp-signers-build-input-is-exactly-131-bytes
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/ssp-signers-build-input.sh" "${CMAKE_SOURCE_DIR}")
# Includes go one way through the source layers (base, lib/crypto/tpm, pe/sbat, mok/net, vorn).
add_test(NAME source-layers-include-only-their-own-or-lower-ones
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-layers.sh" "${CMAKE_SOURCE_DIR}")
# The vendor certificate and deny list are checked at configure time.
add_test(NAME vendor-build-inputs-are-a-der-certificate-and-signature-lists
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/vendor-build-inputs.sh" "${CMAKE_SOURCE_DIR}")
# vorn's SBAT generation and a distributor's own .sbat lines are build inputs.
add_test(NAME sbat-build-inputs-give-vorns-line-then-the-distributors
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/sbat-build-inputs.sh" "${CMAKE_SOURCE_DIR}")
