# SPDX-License-Identifier: BSD-2-Clause
# vorn-tool: the image's PE, SBAT, verification and measurement code on the host (hash,
# header, sbat, verify, predict), the same code the unit tests run, against the firmware
# stand-in.

find_package(nlohmann_json 3.11 REQUIRED)
add_executable(vorn-tool vorn-tool.cpp command.cpp hash.cpp header.cpp sbat.cpp verify.cpp predict.cpp firmware-pcr7.cpp
               request.cpp machine.cpp machine-options.cpp
               eventlog.cpp report.cpp
               image-file.cpp make-addon.cpp output-file.cpp efivarfs.cpp status.cpp)
set_target_properties(vorn-tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
target_compile_options(vorn-tool PRIVATE ${VORN_WARNINGS})
# predict takes the Authenticode digest in every bank of a TPM over the bytes vorn's own
# pass hashes: the image code's SHA-256 calls are seen on their way (predict.cpp).
target_link_options(vorn-tool PRIVATE -Wl,--wrap=SHA256_Update)
# The firmware stand-in without the tests' sanitizers (see vorn_host_tools).
target_link_libraries(vorn-tool PRIVATE vorn_firmware_tools vorn_host_tools vorn_varstore vorn_cli nlohmann_json::nlohmann_json)

if(VORN_TESTS)
  # This folder is configured before the top level enables testing.
  enable_testing()
  # Its digests against osslsigncode's, on the built image signed in a temporary directory.
  add_test(NAME vorn-tool-hash
           COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/vorn-tool.test.sh"
                   "$<TARGET_FILE:vorn-tool>" "${CMAKE_BINARY_DIR}/vornx64.efi"
                   "${VORN_OVMF_SNAKEOIL_KEY}" "${VORN_OVMF_SNAKEOIL_CERT}")
  # verify against lists made by sbsiglist and sbat on a section added by objcopy, over
  # the project's own test image (built with the tests).
  add_test(NAME vorn-tool-trust
           COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/vorn-tool.trust.test.sh"
                   "$<TARGET_FILE:vorn-tool>" "${CMAKE_BINARY_DIR}/tests/images/hello.efi")
  # verify on whole machines: OVMF stores written by vorn-varstore, efivarfs directories,
  # the start-up's policy variables and the contexts, with images signed by sbsign.
  add_test(NAME vorn-tool-machine
           COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/vorn-tool.machine.test.sh"
                   "$<TARGET_FILE:vorn-tool>" "$<TARGET_FILE:vorn-varstore>"
                   "${CMAKE_BINARY_DIR}/tests/images/hello.efi" "${VORN_OVMF_VARS_SNAKEOIL}"
                   "${VORN_OVMF_SNAKEOIL_KEY}" "${VORN_OVMF_SNAKEOIL_CERT}" "${CMAKE_BINARY_DIR}")
  # predict on stores written by vorn-varstore and event logs made by the test, its
  # written log replayed by tpm2_eventlog and its image digests against osslsigncode's.
  add_test(NAME vorn-tool-predict
           COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/vorn-tool.predict.test.sh"
                   "$<TARGET_FILE:vorn-tool>" "$<TARGET_FILE:vorn-varstore>"
                   "${CMAKE_BINARY_DIR}/tests/images/stage2.efi" "${VORN_OVMF_VARS_SNAKEOIL}"
                   "${VORN_OVMF_SNAKEOIL_KEY}" "${VORN_OVMF_SNAKEOIL_CERT}" "${CMAKE_BINARY_DIR}")
  set_tests_properties(vorn-tool-predict PROPERTIES SKIP_RETURN_CODE 77)
  # request: what it writes against sbsiglist, osslsigncode, hashlib and vorn-varstore.
  add_test(NAME vorn-tool-request
           COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/vorn-tool.request.test.sh"
                   "$<TARGET_FILE:vorn-tool>" "$<TARGET_FILE:vorn-varstore>"
                   "${CMAKE_BINARY_DIR}/tests/fixtures/images/hello.sbsign.efi" "${VORN_OVMF_VARS_SNAKEOIL}"
                   "${CMAKE_BINARY_DIR}/tests/fixtures/certs/signer.pem")
  # The conventions both tools share, as a table of invocations, with certificate names
  # against the openssl command line and the bash completions run under bash.
  add_test(NAME tools-command-line
           COMMAND python3 "${CMAKE_CURRENT_SOURCE_DIR}/cli.test.py"
                   "$<TARGET_FILE:vorn-tool>" "$<TARGET_FILE:vorn-varstore>" "${CMAKE_BINARY_DIR}/completions"
                   "${CMAKE_BINARY_DIR}/tests/images/hello.efi" "${CMAKE_BINARY_DIR}/tests/images/stage2.efi"
                   "${VORN_OVMF_VARS_SNAKEOIL}")
  # The AArch64 build's images: the Machine field, osslsigncode's and sbsign's agreement.
  if(VORN_AA64)
    add_test(NAME vorn-tool-aa64
             COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/vorn-tool.aa64.test.sh"
                     "$<TARGET_FILE:vorn-tool>" "${CMAKE_BINARY_DIR}/vornaa64.efi"
                     "${VORN_AA64_BUILD}/tests/images/stage2.efi" "${CMAKE_BINARY_DIR}/tests/images/stage2.efi"
                     "${VORN_OVMF_SNAKEOIL_KEY}" "${VORN_OVMF_SNAKEOIL_CERT}" aarch64-linux-gnu-objdump)
  endif()
endif()
