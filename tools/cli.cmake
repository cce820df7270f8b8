# SPDX-License-Identifier: BSD-2-Clause
# The command line and output layer both host tools share (vorn-tool, vorn-varstore).

find_package(nlohmann_json 3.11 REQUIRED)
add_library(vorn_cli STATIC ${CMAKE_CURRENT_LIST_DIR}/cli.cpp ${CMAKE_CURRENT_LIST_DIR}/cli-output.cpp
            ${CMAKE_CURRENT_LIST_DIR}/cli-completion.cpp)
target_include_directories(vorn_cli PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(vorn_cli PRIVATE ${VORN_WARNINGS})
target_link_libraries(vorn_cli PUBLIC nlohmann_json::nlohmann_json)
