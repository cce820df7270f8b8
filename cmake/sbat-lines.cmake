# SPDX-License-Identifier: BSD-2-Clause
# Configure-time checks of what goes into the .sbat text.
#
#   vorn_check_sbat_generation(VALUE)
# vorn's generation: a decimal number from 1 up, without leading zeros.
#
#   vorn_check_version(VALUE)
# The product version: letters, digits and ". + ~ : - _" only, since it is a field of the
# .sbat record and of the "VornVersion" line, whose fields are separated by commas and
# spaces; at most 128 of them, so that the line stays within the 512 bytes readers take.
#
#   vorn_read_vendor_sbat_lines(FILE OUT)
# Reads a distributor's lines: each a record of the .sbat format, six fields
# (component, generation, vendor, package, version, address) separated by commas, none
# empty, no quotes or control characters, the generation a decimal number from 1 up;
# components neither "sbat" nor "vorn" (those lines are the build's own) and none given
# twice. OUT holds the lines, each ended by a line feed, for efi/sbat.csv.in.
include_guard(GLOBAL)

function(vorn_check_sbat_generation value)
  if(NOT value MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "VORN_SBAT_GENERATION: '${value}' is not a generation (a decimal number from 1 up)")
  endif()
endfunction()

function(vorn_check_version value)
  if(NOT value MATCHES "^[A-Za-z0-9.+~:_-]+$")
    message(FATAL_ERROR "VORN_VERSION: '${value}' is not a version (letters, digits and . + ~ : - _ only): "
                        "it is a field of vorn's .sbat line and of its VornVersion line")
  endif()
  string(LENGTH "${value}" length)
  if(length GREATER 128)
    message(FATAL_ERROR "VORN_VERSION: ${length} characters; a version has at most 128, so that the "
                        "VornVersion line stays within the 512 bytes its readers take")
  endif()
endfunction()

function(vorn_read_vendor_sbat_lines file out)
  file(READ "${file}" text)
  string(LENGTH "${text}" length)
  if(length EQUAL 0)
    message(FATAL_ERROR "VORN_SBAT_VENDOR_CSV: ${file} is empty; give one line per component, or leave the setting out")
  endif()
  if(NOT text MATCHES "\n$")
    message(FATAL_ERROR "VORN_SBAT_VENDOR_CSV: ${file}: the last line does not end with a line feed")
  endif()
  if(text MATCHES "\r")
    message(FATAL_ERROR "VORN_SBAT_VENDOR_CSV: ${file} has carriage returns; give lines ended by a line feed alone")
  endif()
  string(REGEX REPLACE "\n$" "" text "${text}")
  # One list element per line; a ';' would split an element, so it is refused first.
  if(text MATCHES ";")
    message(FATAL_ERROR "VORN_SBAT_VENDOR_CSV: ${file}: ';' is not allowed in an .sbat record")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  set(seen sbat vorn)
  set(result "")
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ -~]+$" OR line MATCHES "[\"\\\\]")
      message(FATAL_ERROR "VORN_SBAT_VENDOR_CSV: ${file} line ${number} is empty or has characters an .sbat "
                          "record cannot hold (printable ASCII only, no quotes or backslashes)")
    endif()
    if(NOT line MATCHES "^([^,]+),([^,]+),([^,]+),([^,]+),([^,]+),([^,]+)$")
      message(FATAL_ERROR "VORN_SBAT_VENDOR_CSV: ${file} line ${number} ('${line}') is not six non-empty "
                          "fields: component,generation,vendor,package,version,address")
    endif()
    set(component "${CMAKE_MATCH_1}")
    set(generation "${CMAKE_MATCH_2}")
    if(NOT generation MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "VORN_SBAT_VENDOR_CSV: ${file} line ${number}: generation '${generation}' is not a "
                          "decimal number from 1 up")
    endif()
    if(component IN_LIST seen)
      message(FATAL_ERROR "VORN_SBAT_VENDOR_CSV: ${file} line ${number}: component '${component}' is already in "
                          "the .sbat text (the sbat and vorn lines are the build's own; give each of yours once)")
    endif()
    list(APPEND seen "${component}")
    string(APPEND result "${line}\n")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
