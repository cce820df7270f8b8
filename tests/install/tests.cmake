# SPDX-License-Identifier: BSD-2-Clause
# make install (cmake --install with DESTDIR) puts every file in its place.
add_test(NAME make-install-stages-image-debug-symbols-tools-and-manual-pages
         COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/check-install.sh" "${CMAKE_BINARY_DIR}" "${VORN_DEBUG_DIR}"
                 "${VORN_VERSION}" "$<IF:$<BOOL:${VORN_AA64}>,ON,OFF>")
