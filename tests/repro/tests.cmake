# SPDX-License-Identifier: BSD-2-Clause
# The images are reproducible (vornaa64.efi too when it is built): two builds from copies of the tree at other paths, with
# other OpenSSL caches and job counts, give the same bytes.
get_directory_property(repro_openssl_prefix DIRECTORY "${CMAKE_SOURCE_DIR}/efi"
                       DEFINITION VORN_OPENSSL_PREFIX)
add_test(NAME image-is-reproducible-across-paths-caches-and-job-counts
         COMMAND "${CMAKE_COMMAND}" -E env "VORN_OPENSSL_ASM=${VORN_OPENSSL_ASM}"
                 bash "${CMAKE_CURRENT_LIST_DIR}/check-reproducible.sh" "${CMAKE_SOURCE_DIR}"
                 "${repro_openssl_prefix}" "${VORN_COMMIT_RESOLVED}" "${CMAKE_BINARY_DIR}/tests/repro"
                 "$<IF:$<BOOL:${VORN_AA64}>,ON,OFF>" "${vorn_aa64_gnu_efi}")
# Its copies hard-link the cached OpenSSL source, which changes the files' link counts
# under a test that archives the same tree (tar then reports "file changed as we read
# it"): the tests that read that tree take turns.
set_tests_properties(image-is-reproducible-across-paths-caches-and-job-counts PROPERTIES
  LABELS reproducible TIMEOUT 1800 RESOURCE_LOCK vorn-openssl-source)
