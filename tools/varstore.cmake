# SPDX-License-Identifier: BSD-2-Clause
# vorn-varstore: reads and writes variables in OVMF variable files (host tool).

# Certificates in signature lists are decoded with the host's libcrypto; list --json and
# the decoded lists are written with the JSON library (Debian's nlohmann-json3-dev).
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3 REQUIRED)

add_library(vorn_varstore STATIC ${CMAKE_CURRENT_LIST_DIR}/varstore.cpp)
target_include_directories(vorn_varstore PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include ${VORN_GENERATED})
target_compile_options(vorn_varstore PRIVATE ${VORN_WARNINGS})
target_link_libraries(vorn_varstore PUBLIC OpenSSL::Crypto)

add_executable(vorn-varstore ${CMAKE_CURRENT_LIST_DIR}/vorn-varstore.cpp ${CMAKE_CURRENT_LIST_DIR}/output-file.cpp)
target_link_libraries(vorn-varstore PRIVATE vorn_varstore vorn_cli nlohmann_json::nlohmann_json)
target_compile_options(vorn-varstore PRIVATE ${VORN_WARNINGS})
set_target_properties(vorn-varstore PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

if(VORN_TESTS)
  enable_testing()
  # Its command line: help, exit statuses, key-database GUIDs, .auth files, appending.
  add_test(NAME vorn-varstore-command-line
           COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/vorn-varstore.test.sh" "$<TARGET_FILE:vorn-varstore>"
                   "${VORN_OVMF_VARS}")
endif()
