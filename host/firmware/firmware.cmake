# The firmware stand-in as an object library, with the image's globals reset helper:
# used by the unit tests, the fuzz targets and the host tools that run the image's code.
include_guard(GLOBAL)

file(GLOB firmware_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
add_library(vorn_firmware OBJECT ${firmware_sources} "${CMAKE_SOURCE_DIR}/tests/unit/vorn_globals.cpp")
target_link_libraries(vorn_firmware PUBLIC vorn_host)
target_compile_options(vorn_firmware PRIVATE ${VORN_WARNINGS})
