# SPDX-License-Identifier: BSD-2-Clause
# make install (cmake --install with DESTDIR) puts every file in its place.
add_test(NAME make-install-stages-image-debug-symbols-tools-and-manual-pages
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-install.sh" "${CMAKE_BINARY_DIR}" "${VORN_DEBUG_DIR}"
                 "${VORN_VERSION}" "$<IF:$<BOOL:${VORN_AA64}>,ON,OFF>")
# A distributor's whole build: own version, SBAT line, vendor certificate and deny list,
# and a given OpenSSL source, built and staged in a directory of its own.
get_directory_property(install_openssl_source DIRECTORY "${CMAKE_SOURCE_DIR}/efi" DEFINITION VORN_OPENSSL_SOURCE_DIR)
add_test(NAME a-vendor-build-from-a-given-openssl-source-installs-what-it-was-given
         COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/check-vendor-install.sh" "${CMAKE_SOURCE_DIR}"
                 "${install_openssl_source}" "${CMAKE_BINARY_DIR}/tests/install/vendor")
set_tests_properties(a-vendor-build-from-a-given-openssl-source-installs-what-it-was-given PROPERTIES
  LABELS install TIMEOUT 1800 RESOURCE_LOCK vorn-openssl-source)
# The reference Debian packaging (dist/debian), built with dpkg-buildpackage and checked
# with lintian: minutes of its own, label "package" (make package), outside make check.
find_program(VORN_DPKG_BUILDPACKAGE dpkg-buildpackage)
find_program(VORN_LINTIAN lintian)
if(VORN_DPKG_BUILDPACKAGE AND VORN_LINTIAN)
  add_test(NAME reference-debian-package-builds-and-passes-lintian
           COMMAND bash "${CMAKE_SOURCE_DIR}/tests/package/build-package.sh" "${CMAKE_SOURCE_DIR}"
                   "${install_openssl_source}" "${VORN_OVMF_SNAKEOIL_KEY}" "${VORN_OVMF_SNAKEOIL_CERT}")
  set_tests_properties(reference-debian-package-builds-and-passes-lintian PROPERTIES LABELS package TIMEOUT 3600
                        RESOURCE_LOCK vorn-openssl-source)
endif()
