# SPDX-License-Identifier: BSD-2-Clause
# The built image's layout, read back with objdump. Each image stays under 1.0 MB: the
# firmware reads and hashes all of it at every boot, and a build that stops dropping
# the code nothing reaches grows well past the limit.
get_directory_property(layout_openssl_ident DIRECTORY "${CMAKE_SOURCE_DIR}/efi" DEFINITION VORN_OPENSSL_IDENT)
set(layout_image_max_bytes 1000000)
add_test(NAME image-layout-meets-first-stage-loader-rules
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-image.sh" "${CMAKE_BINARY_DIR}/vornx64.efi"
                 "${layout_openssl_ident}" pei-x86-64 objdump ${layout_image_max_bytes})
# The stack protector in the linked image, read back with objdump.
add_test(NAME image-functions-check-a-seeded-stack-guard
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-stack-protector.sh" "${CMAKE_BINARY_DIR}/vornx64.so")
# KeyWarden's image meets the same rules, with its own built-in sections.
add_test(NAME keywarden-image-layout-meets-the-same-rules
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-image.sh" "${CMAKE_BINARY_DIR}/kwx64.efi"
                 "${layout_openssl_ident}" pei-x86-64 objdump ${layout_image_max_bytes} ".sbat .openssl")
add_test(NAME keywarden-functions-check-a-seeded-stack-guard
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-stack-protector.sh" "${CMAKE_BINARY_DIR}/kwx64.so" objdump
                 "parse_request apply_pending read_password offer_enrolment")
# The same for the AArch64 image, with the cross binutils' objdump.
if(VORN_AA64)
  add_test(NAME aa64-image-layout-meets-first-stage-loader-rules
           COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-image.sh" "${CMAKE_BINARY_DIR}/vornaa64.efi"
                   "${layout_openssl_ident}" pei-aarch64-little aarch64-linux-gnu-objdump ${layout_image_max_bytes})
  add_test(NAME aa64-image-functions-check-a-seeded-stack-guard
           COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-stack-protector.sh" "${VORN_AA64_BUILD}/vornaa64.so"
                   aarch64-linux-gnu-objdump)
  add_test(NAME aa64-keywarden-image-layout-meets-the-same-rules
           COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-image.sh" "${CMAKE_BINARY_DIR}/kwaa64.efi"
                   "${layout_openssl_ident}" pei-aarch64-little aarch64-linux-gnu-objdump ${layout_image_max_bytes} ".sbat .openssl")
  add_test(NAME aa64-keywarden-functions-check-a-seeded-stack-guard
           COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-stack-protector.sh" "${VORN_AA64_BUILD}/kwaa64.so"
                   aarch64-linux-gnu-objdump "parse_request apply_pending read_password offer_enrolment")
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
# The OpenSSL source settings are checked at configure time.
add_test(NAME openssl-source-inputs-are-an-openssl-3-tree-or-tarball-and-a-debian-version
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/openssl-source-inputs.sh" "${CMAKE_SOURCE_DIR}")
# The image's relocations are the firmware's to apply: its PE base-relocation table
# against the ELF relocations of the link, read back with objdump and readelf.
add_test(NAME image-base-relocations-are-the-links-relocations
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-relocations.sh" "${CMAKE_BINARY_DIR}/vornx64.efi"
                 "${CMAKE_BINARY_DIR}/vornx64.so")
add_test(NAME vendor-image-base-relocations-are-the-links-relocations
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-relocations.sh" "${CMAKE_BINARY_DIR}/vornx64-vendor.efi"
                 "${CMAKE_BINARY_DIR}/vornx64-vendor.so")
# The images leave their zero-initialised data out of the file for the loader to
# zero-fill, read back with llvm-readobj and readelf.
foreach(zero_fill vornx64 kwx64 vornx64-vendor)
  add_test(NAME ${zero_fill}-image-leaves-its-zero-initialised-data-to-the-loader
           COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-zero-fill.sh" "${CMAKE_BINARY_DIR}/${zero_fill}.efi"
                   "${CMAKE_BINARY_DIR}/${zero_fill}.so")
  set_tests_properties(${zero_fill}-image-leaves-its-zero-initialised-data-to-the-loader PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
if(VORN_AA64)
  foreach(zero_fill vornaa64 kwaa64 vornaa64-vendor)
    add_test(NAME aa64-${zero_fill}-image-leaves-its-zero-initialised-data-to-the-loader
             COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-zero-fill.sh" "${VORN_AA64_BUILD}/${zero_fill}.efi"
                     "${VORN_AA64_BUILD}/${zero_fill}.so")
    set_tests_properties(aa64-${zero_fill}-image-leaves-its-zero-initialised-data-to-the-loader PROPERTIES
                         SKIP_RETURN_CODE 77)
  endforeach()
endif()
# efi-finalize refuses relocations that do not match the image objcopy made.
add_test(NAME finalize-refuses-relocations-the-image-does-not-match
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/finalize-refusals.sh" "${CMAKE_BINARY_DIR}/vornx64.so"
                 $<TARGET_FILE:efi-finalize>)
# The same for the AArch64 image, with the cross binutils.
if(VORN_AA64)
  add_test(NAME aa64-image-base-relocations-are-the-links-relocations
           COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-relocations.sh" "${CMAKE_BINARY_DIR}/vornaa64.efi"
                   "${VORN_AA64_BUILD}/vornaa64.so" aarch64-linux-gnu-objdump)
  add_test(NAME aa64-vendor-image-base-relocations-are-the-links-relocations
           COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-relocations.sh" "${VORN_AA64_BUILD}/vornaa64-vendor.efi"
                   "${VORN_AA64_BUILD}/vornaa64-vendor.so" aarch64-linux-gnu-objdump)
  add_test(NAME aa64-finalize-refuses-relocations-the-image-does-not-match
           COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/finalize-refusals.sh" "${VORN_AA64_BUILD}/vornaa64.so"
                   $<TARGET_FILE:efi-finalize> pei-aarch64-little aarch64-linux-gnu-objcopy)
endif()
# The time-stamped start-up marks are for a local timing build only: an ordinary image
# carries none of their text.
find_program(VORN_PYTHON3 python3)
if(NOT VORN_BOOT_MARKS AND VORN_PYTHON3)
  add_test(NAME image-carries-no-start-up-timing-marks
           COMMAND "${VORN_PYTHON3}" -c
                   "import sys; d = open(sys.argv[1], 'rb').read(); sys.exit('vorn-mark'.encode('utf-16-le') in d)"
                   "${CMAKE_BINARY_DIR}/vornx64.efi")
endif()
# Tests write only inside directories of their own: no device path handed to a tool as
# a file (a tool that replaces its output would replace the machine's device link), no
# fixed path in the shared temporary directory.
add_test(NAME tests-hand-no-device-path-to-a-tool-and-no-fixed-tmp-path
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-test-paths.sh" "${CMAKE_SOURCE_DIR}")
# The error boxes' countdown length is checked at configure time.
add_test(NAME box-timeout-build-input-is-seconds-from-1-to-3600
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/box-timeout-build-input.sh" "${CMAKE_SOURCE_DIR}")
# Only the targets that run tests or the demo, and `make setup`, install packages; a
# build and an install change nothing on the system.
add_test(NAME only-setup-targets-install-packages
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/setup-targets.sh" "${CMAKE_SOURCE_DIR}")
# Each target's package list (scripts/packages.txt) covers every program that target's
# scripts run, checked with dpkg.
if(VORN_PYTHON3)
  add_test(NAME package-lists-cover-every-program-each-target-runs
           COMMAND "${VORN_PYTHON3}" "${CMAKE_CURRENT_LIST_DIR}/package-lists.py" "${CMAKE_SOURCE_DIR}")
endif()
# The OpenSSL cache's place follows the environment, and a package build's missing home
# falls back to the build directory.
add_test(NAME cache-directory-follows-the-environment-or-falls-back-to-the-build
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/cache-dir.sh" "${CMAKE_SOURCE_DIR}")
# The recorded revision: a release tarball's COMMIT file, or the source's own work tree.
add_test(NAME recorded-revision-is-the-tarballs-or-its-own-work-trees
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/source-commit.sh" "${CMAKE_SOURCE_DIR}")
# make check's output: short result lines, and a reason beside each skipped test.
add_test(NAME test-results-fit-a-line-and-skips-say-why
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/test-output.sh" "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
# gnu-efi for arm64 given as a package: unpacked without apt.
if(VORN_AA64)
  add_test(NAME a-given-arm64-gnu-efi-package-is-unpacked-without-apt
           COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/gnu-efi-given.sh" "${CMAKE_SOURCE_DIR}" "${vorn_aa64_gnu_efi}")
endif()
