# Run with cmake -P, CORVANE_SOURCE (the project) and WORK (a scratch folder) set. Configures an
# outer project that embeds this one with add_subdirectory, builds only the step that embeds the
# analysis module, and checks that no CMake file of the project names the top-level folders
# (CMAKE_SOURCE_DIR, CMAKE_BINARY_DIR), which belong to whoever embeds it.

# Script mode starts with every policy unset; without this the recursive glob follows symbolic
# links, and a wine prefix in a build folder links its Z: drive to the whole file system.
cmake_minimum_required(VERSION 3.22)

file(GLOB_RECURSE cmake_files "${CORVANE_SOURCE}/CMakeLists.txt" "${CORVANE_SOURCE}/*.cmake")
foreach(f IN LISTS cmake_files)
    file(RELATIVE_PATH relative "${CORVANE_SOURCE}" "${f}")
    if(relative MATCHES "^(\\.deps|build[^/]*)/" OR f STREQUAL CMAKE_CURRENT_LIST_FILE)
        continue()
    endif()
    file(STRINGS "${f}" lines REGEX "CMAKE_(SOURCE|BINARY)_DIR")
    if(lines)
        message(FATAL_ERROR "${f} names the top-level folder of whoever embeds the project: ${lines}")
    endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/outer")
file(WRITE "${WORK}/outer/CMakeLists.txt" "cmake_minimum_required(VERSION 3.22)
project(Outer LANGUAGES C CXX)
add_subdirectory(\"${CORVANE_SOURCE}\" corvane)
")

execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK}/outer" -B "${WORK}/build" -DCMAKE_BUILD_TYPE=Release
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring as a subdirectory failed:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK}/build" --target corvane_analysis_module
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "embedding the analysis module failed:\n${out}")
endif()

file(READ "${WORK}/build/corvane/source/analysis/AnalysisModuleSource.cpp" embedded)
if(NOT embedded MATCHES "// entry.lua")
    message(FATAL_ERROR "the embedded module lacks entry.lua")
endif()

file(REMOVE_RECURSE "${WORK}")
message(STATUS "configures and embeds its module as a subdirectory")
