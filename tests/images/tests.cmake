# SPDX-License-Identifier: BSD-2-Clause
# Test EFI applications built by the project's own toolchain, exactly as
# the image is: its compile flags, its linker script, gnu-efi's crt0 and
# libraries, objcopy to PE32+, then efi-finalize.
#
#   vorn_add_test_efi_app(NAME SOURCES...)
# makes target test-efi-NAME and the file ${VORN_TEST_IMAGE_DIR}/NAME.efi.
# The property VORN_TEST_IMAGES of target vorn_test_images lists every such file.

include_guard(GLOBAL)

# Like the image, the test images take none of the environment's compile flags (this
# directory's host test programs then go without them too; they are not installed).
vorn_image_flags_only()

set(VORN_TEST_IMAGE_DIR "${CMAKE_BINARY_DIR}/tests/images")
set(VORN_TEST_IMAGE_COMPILE_OPTIONS ${VORN_IMAGE_COMPILE_OPTIONS})
# The test programs carry no stack-protector runtime of their own.
list(REMOVE_ITEM VORN_TEST_IMAGE_COMPILE_OPTIONS ${VORN_IMAGE_STACK_PROTECTOR_FLAGS})
list(APPEND VORN_TEST_IMAGE_COMPILE_OPTIONS -fno-stack-protector)
if(NOT TARGET vorn_test_images)
  add_custom_target(vorn_test_images)
endif()

function(vorn_add_test_efi_app name)
  set(objs test-efi-${name}-objs)
  add_library(${objs} OBJECT ${ARGN})
  target_include_directories(${objs} PRIVATE ${VORN_INCLUDES} ${GNU_EFI_INCLUDES})
  target_compile_options(${objs} PRIVATE ${VORN_TEST_IMAGE_COMPILE_OPTIONS})
  set_target_properties(${objs} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)

  set(efi "${VORN_TEST_IMAGE_DIR}/${name}.efi")
  vorn_link_efi_image(
    OUTPUT "${efi}"
    OBJECTS $<TARGET_OBJECTS:${objs}>
    SECTIONS -j .text -j .reloc -j .data -j .dynamic -j .rela -j .dynsym -j .sbat
    DEPENDS ${objs} $<TARGET_OBJECTS:${objs}>
    COMMENT "Making test image ${name}.efi")
  add_custom_target(test-efi-${name} DEPENDS "${efi}")
  # The object files come from another target; make sure it is built first.
  add_dependencies(test-efi-${name} ${objs})
  add_dependencies(vorn_test_images test-efi-${name})
  set_property(TARGET vorn_test_images APPEND PROPERTY VORN_TEST_IMAGES "${efi}")
endfunction()

vorn_add_test_efi_app(hello "${CMAKE_CURRENT_LIST_DIR}/hello.cpp")
vorn_add_test_efi_app(large "${CMAKE_CURRENT_LIST_DIR}/large.cpp")
# The same program at the size of a typical second stage and at one in between, for the
# timing of what vorn adds to a boot.
vorn_add_test_efi_app(large-600k "${CMAKE_CURRENT_LIST_DIR}/large.cpp")
target_compile_definitions(test-efi-large-600k-objs PRIVATE "VORN_LARGE_PAYLOAD_BYTES=(600u << 10)")
vorn_add_test_efi_app(large-2m5 "${CMAKE_CURRENT_LIST_DIR}/large.cpp")
target_compile_definitions(test-efi-large-2m5-objs PRIVATE "VORN_LARGE_PAYLOAD_BYTES=(5u << 19)")
include("${CMAKE_CURRENT_LIST_DIR}/chain.cmake")
# The vendor build of the image, in the AArch64 build too.
include("${CMAKE_CURRENT_LIST_DIR}/vendor.cmake")
