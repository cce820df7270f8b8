# SPDX-License-Identifier: BSD-2-Clause
# vorn_test_globals: the image's globals put back to their load-time values
# (reset_vorn_globals), for the unit tests and the fuzz targets only.
include_guard(GLOBAL)

add_library(vorn_test_globals OBJECT "${CMAKE_CURRENT_LIST_DIR}/vorn_globals.cpp")
target_link_libraries(vorn_test_globals PUBLIC vorn_host)
target_compile_options(vorn_test_globals PRIVATE ${VORN_WARNINGS})
