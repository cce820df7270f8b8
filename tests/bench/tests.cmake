# SPDX-License-Identifier: BSD-2-Clause
# vorn_bench: throughput of the image's digest code on the host (Google Benchmark).
# Built with the tests, never run by ctest: run build/tests/bench/vorn_bench by hand.

find_package(benchmark REQUIRED)

add_executable(vorn_bench
  "${CMAKE_CURRENT_LIST_DIR}/hash_bench.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/../unit/pe_builder.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/../unit/signed_fixtures.cpp")
target_compile_definitions(vorn_bench PRIVATE VORN_FIXTURES_DIR="${CMAKE_BINARY_DIR}/tests/fixtures")
set_target_properties(vorn_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/bench")
target_compile_options(vorn_bench PRIVATE ${VORN_WARNINGS})
target_link_libraries(vorn_bench PRIVATE vorn_firmware vorn_host benchmark::benchmark GTest::gtest)
add_dependencies(vorn_bench vorn_signed_fixtures)

# vorn_digest_bench_{asm,c,host}: generate_hash against the one-pass limit of the digest
# code it runs on, without the sanitizers: linked with the image's own libcrypto objects
# (the assembly build and the C-only one, each from its cache entry) and with the host's.
# `make bench` runs them.
vorn_openssl_image_prefix(1 prefix)
set(bench_libcrypto_asm "${prefix}/lib/libcrypto.a")
vorn_openssl_image_prefix(0 prefix)
set(bench_libcrypto_c "${prefix}/lib/libcrypto.a")

foreach(variant asm c host)
  set(target vorn_digest_bench_${variant})
  add_executable(${target} "${CMAKE_CURRENT_LIST_DIR}/digest_bench.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/../unit/pe_builder.cpp")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/bench")
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS})
  target_compile_definitions(${target} PRIVATE OPENSSL_SUPPRESS_DEPRECATED)
  if(variant STREQUAL "host")
    target_link_libraries(${target} PRIVATE vorn_firmware_tools)
  else()
    # The image's archive before the host's shared library: every digest symbol the
    # program and vorn_host_tools use comes from the image's objects.
    target_compile_definitions(${target} PRIVATE VORN_DIGEST_VARIANT=${variant})
    target_link_libraries(${target} PRIVATE vorn_firmware_tools "${bench_libcrypto_${variant}}")
  endif()
endforeach()
add_custom_target(vorn_digest_bench DEPENDS vorn_digest_bench_asm vorn_digest_bench_c vorn_digest_bench_host)

# vorn_start_memory_bench: the stand-in's high-water mark of pool and pages for a start
# of a 16 MiB signed second stage. `make bench` runs it.
add_executable(vorn_start_memory_bench
  "${CMAKE_CURRENT_LIST_DIR}/start_memory_bench.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/../unit/fixture.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/../unit/host_program.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/../unit/pe_builder.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/../unit/signed_fixtures.cpp")
target_compile_definitions(vorn_start_memory_bench PRIVATE VORN_FIXTURES_DIR="${CMAKE_BINARY_DIR}/tests/fixtures")
set_target_properties(vorn_start_memory_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/bench")
target_compile_options(vorn_start_memory_bench PRIVATE ${VORN_WARNINGS})
target_link_libraries(vorn_start_memory_bench PRIVATE vorn_firmware vorn_test_globals vorn_host GTest::gtest)
add_dependencies(vorn_start_memory_bench vorn_signed_fixtures)
