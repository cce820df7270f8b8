# SPDX-License-Identifier: BSD-2-Clause
# The fuzz targets in the ordinary build: the seed corpora and fixed data, made from
# the project's own test images and signing fixtures, and one replay test per target.

set(seeds_stamp "${CMAKE_BINARY_DIR}/tests/fuzz/.made")
get_target_property(fuzz_images vorn_test_images VORN_TEST_IMAGES)
add_custom_command(
  OUTPUT "${seeds_stamp}"
  COMMAND python3 "${CMAKE_CURRENT_LIST_DIR}/make-seeds.py" "${CMAKE_BINARY_DIR}/tests/fuzz"
          "${VORN_FIXTURES_DIR}" "${VORN_SBAT_CSV}" ${fuzz_images}
  COMMAND ${CMAKE_COMMAND} -E touch "${seeds_stamp}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/make-seeds.py" "${fixtures_stamp}" ${fuzz_images}
  COMMENT "Making the fuzz seed corpora")
add_custom_target(vorn_fuzz_seeds DEPENDS "${seeds_stamp}")
add_dependencies(vorn_fuzz_seeds vorn_signed_fixtures vorn_test_images)

include("${CMAKE_CURRENT_LIST_DIR}/targets.cmake")
