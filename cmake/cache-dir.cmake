# SPDX-License-Identifier: BSD-2-Clause
# VORN_CACHE_DIR: where the image's OpenSSL build and the unpacked gnu-efi of another
# architecture are kept, shared by every build that finds them there. Kept in the CMake
# cache, so that a later configure of the same build (make install, say) without the
# environment it first ran in finds the same directory and rebuilds nothing. Its first
# value: the environment's VORN_CACHE_DIR, else $XDG_CACHE_HOME/vorn, else
# $HOME/.cache/vorn; where that directory's base does not exist or it cannot be made or
# written (a package build's HOME=/nonexistent), vorn-cache in the build directory.
#
# vorn_default_cache_dir(OUT BINARY_DIR) computes that first value; `cmake -P` of this
# file with -DBINARY_DIR=... prints it.
include_guard(GLOBAL)

function(vorn_default_cache_dir out binary_dir)
  if(NOT "$ENV{VORN_CACHE_DIR}" STREQUAL "")
    set(${out} "$ENV{VORN_CACHE_DIR}" PARENT_SCOPE)
    return()
  endif()
  # Below a directory that exists: a home that does not is never made (a build run as
  # root could otherwise create /nonexistent).
  set(dir "")
  if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    if(IS_DIRECTORY "$ENV{XDG_CACHE_HOME}")
      set(dir "$ENV{XDG_CACHE_HOME}/vorn")
    endif()
  elseif(NOT "$ENV{HOME}" STREQUAL "" AND IS_DIRECTORY "$ENV{HOME}")
    set(dir "$ENV{HOME}/.cache/vorn")
  endif()
  if(NOT dir STREQUAL "")
    # Usable when it can be made and a file written in it.
    execute_process(COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
                    RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
    if(made EQUAL 0)
      string(RANDOM LENGTH 8 probe)
      execute_process(COMMAND "${CMAKE_COMMAND}" -E touch "${dir}/.probe-${probe}"
                      RESULT_VARIABLE written OUTPUT_QUIET ERROR_QUIET)
      file(REMOVE "${dir}/.probe-${probe}")
      if(written EQUAL 0)
        set(${out} "${dir}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  set(${out} "${binary_dir}/vorn-cache" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  vorn_default_cache_dir(dir "${BINARY_DIR}")
  message("${dir}")
  return()
endif()

if(NOT DEFINED CACHE{VORN_CACHE_DIR})
  vorn_default_cache_dir(vorn_cache_default "${CMAKE_BINARY_DIR}")
  set(VORN_CACHE_DIR "${vorn_cache_default}" CACHE PATH
      "Cache of the image's OpenSSL build and of the unpacked gnu-efi of another architecture")
endif()
if(VORN_CACHE_DIR STREQUAL "")
  message(FATAL_ERROR "VORN_CACHE_DIR is empty: name a directory for the OpenSSL build's cache")
endif()
get_filename_component(VORN_CACHE_DIR_ABSOLUTE "${VORN_CACHE_DIR}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
