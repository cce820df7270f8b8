# SPDX-License-Identifier: BSD-2-Clause
# The source revision the image records (VORN_COMMIT when given). A release tarball
# (make dist) carries it in the file COMMIT at its top; otherwise git is asked, but only
# when the source directory is the top of its own work tree: a tarball unpacked inside
# an unrelated work tree (a distribution's packaging repository, a home directory under
# git) must not record that tree's HEAD. Nothing known: forty zeros.
#
# vorn_source_commit(OUT SOURCE_DIR) computes it; `cmake -P` of this file with
# -DSOURCE_DIR=... prints it.
include_guard(GLOBAL)

function(vorn_source_commit out source_dir)
  set(commit "")
  if(EXISTS "${source_dir}/COMMIT")
    file(STRINGS "${source_dir}/COMMIT" commit LIMIT_COUNT 1)
    if(NOT commit MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "${source_dir}/COMMIT must hold a hexadecimal revision, not '${commit}'")
    endif()
  else()
    execute_process(COMMAND git rev-parse --show-toplevel
                    WORKING_DIRECTORY "${source_dir}"
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_result ERROR_QUIET)
    if(git_result EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source_dir}" here)
      if(top STREQUAL here)
        execute_process(COMMAND git rev-parse --verify -q HEAD
                        WORKING_DIRECTORY "${source_dir}"
                        OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE git_result ERROR_QUIET)
        if(NOT git_result EQUAL 0)
          set(commit "")
        endif()
      endif()
    endif()
  endif()
  if(commit STREQUAL "")
    set(commit "0000000000000000000000000000000000000000")
  endif()
  set(${out} "${commit}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  vorn_source_commit(commit "${SOURCE_DIR}")
  message("${commit}")
endif()
