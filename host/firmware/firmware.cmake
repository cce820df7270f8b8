# SPDX-License-Identifier: BSD-2-Clause
# The firmware stand-in as a library, in two builds from one list of sources:
#   vorn_firmware        against vorn_host (the unit tests and fuzz targets, under the
#                        sanitizers when VORN_SANITIZE is on)
#   vorn_firmware_tools  against vorn_host_tools (the host tools and the benchmarks,
#                        without them unless VORN_SANITIZE_TOOLS)
# Object libraries: every source file of the stand-in registers its reset hook from a
# static object, which an archive would drop when nothing else refers to that file.
# Public header host/firmware/firmware.h (the machine and its set-up); tests add
# host/firmware/testing.h (failure injection, call records, inspection).
include_guard(GLOBAL)

file(GLOB VORN_FIRMWARE_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")

function(vorn_add_firmware_library name host_library)
  add_library(${name} OBJECT ${VORN_FIRMWARE_SOURCES})
  target_link_libraries(${name} PUBLIC ${host_library})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
endfunction()

vorn_add_firmware_library(vorn_firmware vorn_host)
if(NOT VORN_TESTS AND NOT VORN_FUZZ)
  # Without the tests, only what a tool links is built.
  set_target_properties(vorn_firmware PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
if(NOT VORN_FUZZ)
  get_target_property(tools_aliased vorn_host_tools ALIASED_TARGET)
  if(tools_aliased)
    add_library(vorn_firmware_tools ALIAS vorn_firmware)
  else()
    vorn_add_firmware_library(vorn_firmware_tools vorn_host_tools)
  endif()
endif()
