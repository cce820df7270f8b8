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
