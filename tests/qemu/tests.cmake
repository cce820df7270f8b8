# SPDX-License-Identifier: BSD-2-Clause
# The variable-store tool's core runs in the unit tests (under the sanitizers), and the
# built image boots in QEMU with the distribution's OVMF firmware: one CTest test per
# scenario, labelled "qemu" (ctest -L qemu), each with its own time limit; those of the
# AArch64 machine (aa64-...) are labelled "aa64" as well.

target_sources(vorn_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/varstore.cpp)

find_program(VORN_PYTHON3 python3)
if(VORN_PYTHON3)
  set(qemu_scenarios "${CMAKE_CURRENT_LIST_DIR}/scenarios.py")
  execute_process(COMMAND "${VORN_PYTHON3}" "${qemu_scenarios}" --list
                  OUTPUT_VARIABLE scenario_names OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE scenario_list_result)
  if(NOT scenario_list_result EQUAL 0)
    message(FATAL_ERROR "tests/qemu/scenarios.py --list failed")
  endif()
  # The list comes from the entry point and the subject files it imports (and the shared
  # modules beside them): a change to any of them reconfigures.
  file(GLOB qemu_scenario_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.py")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qemu_scenario_sources})
  string(REPLACE "\n" ";" scenario_names "${scenario_names}")
  foreach(name ${scenario_names})
    # The AArch64 machine's scenarios boot vornaa64.efi: only in a build that makes it.
    set(labels qemu)
    if(name MATCHES "^aa64-")
      if(NOT VORN_AA64)
        continue()
      endif()
      list(APPEND labels aa64)
    endif()
    add_test(NAME "qemu.${name}"
             COMMAND "${VORN_PYTHON3}" "${qemu_scenarios}" --build "${CMAKE_BINARY_DIR}" "${name}")
    # About 5 s of boot under TCG and a few more for our image and its chain (the
    # countdowns add 5 s). These limits only catch a scenario that hangs: the
    # scenarios' own waits are scaled by the machine's load and follow the console's
    # progress (tests/qemu/harness.py), so the limits leave room for a loaded or
    # 2-core machine, where a guest runs several times slower.
    set(limit 300)
    if(name MATCHES "debug-pause")
      set(limit 600)
    endif()
    # Network boots add DHCP, the firmware's download of vorn and ours of the second
    # stage (16 MiB over TFTP under TCG), or a bounded wait on a silent server.
    if(name MATCHES "^(aa64-)?(pxe|http)-")
      set(limit 900)
    endif()
    # The cut-write sweep boots four times and reads some 600 cut stores; the firmware's
    # own reclaim (run only with VORN_FIRMWARE_RECLAIM=1) rewrites its flash byte by byte.
    if(name MATCHES "every-cut")
      set(limit 180)
    endif()
    if(name MATCHES "firmware-reclaims")
      set(limit 600)
    endif()
    # The power-cut scenarios boot once traced and then once per cut point (six of them
    # unless VORN_POWER_CUTS asks for more: `make faults`).
    if(name MATCHES "^(aa64-)?power-cuts-")
      set(limit 600)
    endif()
    # The timing scenario boots six times (VORN_TIMING_ROUNDS rounds of two).
    if(name MATCHES "^timing-")
      set(limit 1200)
    endif()
    # The agreement table boots twelve machines.
    if(name MATCHES "^tool-verdicts-")
      set(limit 900)
    endif()
    set_tests_properties("qemu.${name}" PROPERTIES LABELS "${labels}" TIMEOUT ${limit}
                         SKIP_RETURN_CODE 77)
  endforeach()
  # The prediction scenario boots once for all changes in `make check`; its sweep boots
  # once per change (seven boots), labelled "sweep" and left out of `make check`:
  # ctest --test-dir build -L sweep.
  set(sweep "pcrs-predicted-by-vorn-tool-match-the-tpm-after-six-changes")
  add_test(NAME "qemu-sweep.${sweep}"
           COMMAND "${VORN_PYTHON3}" "${qemu_scenarios}" --build "${CMAKE_BINARY_DIR}" "${sweep}")
  set_tests_properties("qemu-sweep.${sweep}" PROPERTIES LABELS "qemu;sweep" TIMEOUT 900
                       SKIP_RETURN_CODE 77 ENVIRONMENT "VORN_PREDICT_STEPS=each")
endif()
