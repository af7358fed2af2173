# Refuses an include that runs against the project's layering: each folder may include its own
# headers and those of the folders listed for it in Layers.cmake, nothing else of the project's. Run by the
# build (the veltisp_layering target, before any library compiles) and by a test on a planted tree:
#   cmake -DROOT=<source tree> [-DSTAMP=<file to touch on success>] -P CheckLayering.cmake
# The rule for a file is that of the deepest folder listed that holds it; tests/, bench/ and the
# generated sources are outside the layering (they may use any layer). System and library headers
# (<...>) are not the project's and are not looked at.
#
# The compiler stops every upward include anyway (IncludeRoots.cmake: each library sees only its own
# include root, and a check of what each compile opened catches a relative path); this reads the
# include lines before anything compiles, so that one run lists every offender at once instead of
# the first compile that fails.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "CheckLayering.cmake: pass -DROOT=<source tree>")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/Layers.cmake")

# The folder among _folders that holds `path` (relative to ROOT), deepest first; "" when none.
function(_layer_of path out)
  set(best "")
  foreach(folder IN LISTS _folders)
    string(LENGTH "${folder}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    if(head STREQUAL "${folder}/")
      string(LENGTH "${best}" have)
      string(LENGTH "${folder}" want)
      if(want GREATER have)
        set(best "${folder}")
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(_problems "")
foreach(folder IN LISTS _folders)
  file(GLOB _files RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(file IN LISTS _files)
    _layer_of("${file}" from)
    if(NOT from STREQUAL folder)
      continue()  # a deeper folder's file: checked under that folder
    endif()
    file(STRINGS "${ROOT}/${file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS _includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" target "${line}")
      _layer_of("${target}" to)
      if(to STREQUAL "" OR to STREQUAL from)
        continue()  # not a layer's header (a generated one, say), or its own
      endif()
      list(FIND _may_${from} "${to}" allowed)
      list(FIND _may_${from} "${target}" allowed_file)
      if(allowed EQUAL -1 AND allowed_file EQUAL -1)
        string(APPEND _problems "  ${file} includes \"${target}\": ${from}/ may not use ${to}/\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_problems)
  message(FATAL_ERROR "Includes against the layering (see cmake/CheckLayering.cmake for which "
                      "folder may use which):\n${_problems}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
