# Builds the planted tree in spellings/ with the project's include roots and include check, one
# target at a time: the allowed includes compile, and an upward include fails to compile in every
# spelling (quotes, angle brackets, a relative path, a path through a folder it may use, from a new
# sub-folder, in a .hpp header), each with the reason the build gives.
#   cmake -DCMAKE_DIR=<project>/cmake -DWORK=<scratch folder> -DCXX=<compiler> -P spellings.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/spellings" -B "${WORK}"
          "-DVELTISP_CMAKE_DIR=${CMAKE_DIR}" "-DCMAKE_CXX_COMPILER=${CXX}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the planted tree failed:\n${out}")
endif()

# case -> what its failed build must say: the root has no such file, or the check names the header.
# GCC: "app/driver.h: No such file or directory"; Clang: "'app/driver.h' file not found".
set(missing "'?:? (No such file or directory|file not found)")
set(refused "btflash/ may not use")
set(_expect_quoted "app/driver.h${missing}")
set(_expect_angle "app/driver.h${missing}")
set(_expect_relative "app/driver.h: ${refused} app/")
set(_expect_through_allowed "app/driver.h: ${refused} app/")
set(_expect_subfolder "app/driver.h: ${refused} app/")
set(_expect_hpp "link/transport.h: ${refused} link/")

set(problems "")
foreach(case allowed quoted angle relative through_allowed subfolder hpp)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}" --target ${case}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(case STREQUAL "allowed")
    if(NOT status EQUAL 0)
      string(APPEND problems "allowed: what the layer may use did not compile:\n${out}\n")
    endif()
    continue()
  endif()
  if(status EQUAL 0)
    string(APPEND problems "${case}: the upward include compiled\n")
  else()
    string(REGEX MATCH "${_expect_${case}}" said "${out}")
    if(NOT said)
      string(APPEND problems "${case}: failed without \"${_expect_${case}}\":\n${out}\n")
    endif()
  endif()
  # A refused compile leaves no object behind, so the next build tries it again.
  file(GLOB_RECURSE objects "${WORK}/CMakeFiles/${case}.dir/*.o")
  if(objects)
    string(APPEND problems "${case}: the refused object was left: ${objects}\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
message(STATUS "every upward spelling failed to compile; the allowed includes compiled")
