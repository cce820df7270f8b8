# SPDX-License-Identifier: BSD-2-Clause
# The fuzz targets. Each is one source, tests/fuzz/NAME.cpp, defining
# LLVMFuzzerTestOneInput; its seeds come from make-seeds.py (seeds/NAME), its saved
# inputs live in tests/fuzz/regress/NAME, and tests/fuzz/NAME.dict is its dictionary
# when there is one. Adding a target: the source, one vorn_fuzz_target line below and
# its seeds in make-seeds.py.
#
# With VORN_FUZZ (a clang build of its own) each becomes a libFuzzer program fuzz-NAME;
# in the ordinary build each becomes fuzz-replay-NAME, which ctest runs over the seeds
# and saved inputs once (and over the corpus of build/fuzz/NAME when there is one).
include_guard(GLOBAL)

set(VORN_FUZZ_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}")
if(VORN_FUZZ)
  if(VORN_FUZZ_DATA_DIR STREQUAL "")
    message(FATAL_ERROR "VORN_FUZZ needs VORN_FUZZ_DATA_DIR: tests/fuzz of the ordinary build")
  endif()
  set(VORN_FUZZ_LIST "${CMAKE_BINARY_DIR}/fuzz-targets.txt")
  file(WRITE "${VORN_FUZZ_LIST}" "")
else()
  set(VORN_FUZZ_DATA_DIR "${CMAKE_BINARY_DIR}/tests/fuzz")
endif()

include("${VORN_FUZZ_SOURCE_DIR}/../unit/globals.cmake")

add_library(vorn_fuzz_harness OBJECT "${VORN_FUZZ_SOURCE_DIR}/harness.cpp")
target_link_libraries(vorn_fuzz_harness PUBLIC vorn_host)
target_compile_definitions(vorn_fuzz_harness PRIVATE VORN_FUZZ_DATA_DIR="${VORN_FUZZ_DATA_DIR}")
target_compile_options(vorn_fuzz_harness PRIVATE ${VORN_WARNINGS})

#   vorn_fuzz_target(NAME [MAX_LEN bytes] [DICT file])
# MAX_LEN: the largest input libFuzzer makes (the target refuses larger ones itself).
function(vorn_fuzz_target name)
  cmake_parse_arguments(arg "" "MAX_LEN;DICT" "" ${ARGN})
  if(NOT arg_MAX_LEN)
    set(arg_MAX_LEN 4096)
  endif()
  set(source "${VORN_FUZZ_SOURCE_DIR}/${name}.cpp")
  if(VORN_FUZZ)
    set(exe fuzz-${name})
    add_executable(${exe} "${source}")
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    set(dict "")
    if(arg_DICT)
      set(dict "${VORN_FUZZ_SOURCE_DIR}/${arg_DICT}")
    endif()
    file(APPEND "${VORN_FUZZ_LIST}" "${name} ${arg_MAX_LEN} ${dict}\n")
  else()
    set(exe fuzz-replay-${name})
    add_executable(${exe} "${source}" "${VORN_FUZZ_SOURCE_DIR}/replay.cpp")
    add_dependencies(${exe} vorn_fuzz_seeds)
    # The seeds, the saved inputs and, after a make fuzz, the corpus it grew.
    add_test(NAME fuzz.replay.${name}
             COMMAND ${exe} "${VORN_FUZZ_DATA_DIR}/seeds/${name}"
                     "${VORN_FUZZ_SOURCE_DIR}/regress/${name}" "${CMAKE_BINARY_DIR}/fuzz/${name}/corpus")
    set(env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    set_tests_properties(fuzz.replay.${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
  target_link_libraries(${exe} PRIVATE vorn_fuzz_harness vorn_firmware vorn_test_globals vorn_host)
  target_compile_options(${exe} PRIVATE ${VORN_WARNINGS})
endfunction()

vorn_fuzz_target(pe_header MAX_LEN 262144 DICT pe.dict)
vorn_fuzz_target(pe_load MAX_LEN 262144 DICT pe.dict)
vorn_fuzz_target(sbat MAX_LEN 8192 DICT sbat.dict)
vorn_fuzz_target(siglist MAX_LEN 16384 DICT siglist.dict)
vorn_fuzz_target(vendor_table MAX_LEN 16384 DICT siglist.dict)
vorn_fuzz_target(load_options MAX_LEN 4096 DICT load_options.dict)
vorn_fuzz_target(authenticode MAX_LEN 32768 DICT authenticode.dict)
vorn_fuzz_target(mok_import MAX_LEN 65536 DICT siglist.dict)
vorn_fuzz_target(netboot MAX_LEN 16384 DICT netboot.dict)
vorn_fuzz_target(eventlog MAX_LEN 65536)
vorn_fuzz_target(request MAX_LEN 16384 DICT siglist.dict)
# The event-log reader is vorn-tool's (it formats GUIDs as the store tool does).
if(VORN_FUZZ)
  target_sources(fuzz-eventlog PRIVATE "${VORN_FUZZ_SOURCE_DIR}/../../tools/eventlog.cpp"
                                       "${VORN_FUZZ_SOURCE_DIR}/../../tools/varstore.cpp")
else()
  target_sources(fuzz-replay-eventlog PRIVATE "${VORN_FUZZ_SOURCE_DIR}/../../tools/eventlog.cpp"
                                              "${VORN_FUZZ_SOURCE_DIR}/../../tools/varstore.cpp")
endif()
