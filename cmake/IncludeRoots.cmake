# Each library (and each program in a library's folder) sees only its own include root: a folder in
# the build tree that holds links to its own folder and to those it may use (Layers.cmake), and
# nothing else of the project's. An upward include spelled from the project's root, in quotes or in
# angle brackets, is then a missing file. One that the root cannot stop (a relative path such as
# "../app/x.h", which the compiler resolves from the including file's own folder) is stopped after
# the compile: check_includes.py wraps the compiler, reads the list of files the compile really
# opened (its dependency file) and fails the compile, removing the object, when one of them is the
# project's and not the target's to use. So an upward include fails however it is spelled: quotes,
# angle brackets, a relative path, from a new sub-folder, in a header of any extension.
#
# veltisp_layer(<target> <folder>) puts <target> in the layer of <folder> (one of Layers.cmake's).
# VELTISP_COMPILER_CACHE (ccache, when set) runs behind the check.
include("${CMAKE_CURRENT_LIST_DIR}/Layers.cmake")
set(_veltisp_layers_dir "${CMAKE_CURRENT_LIST_DIR}")

function(veltisp_layer target folder)
  if(NOT folder IN_LIST _folders)
    message(FATAL_ERROR "veltisp_layer(${target} ${folder}): ${folder} is not a layer (cmake/Layers.cmake)")
  endif()
  set(may "${_may_${folder}}")
  list(REMOVE_ITEM may "-")
  string(REPLACE "/" "_" root_name "${folder}")
  set(root "${CMAKE_BINARY_DIR}/include-roots/${root_name}")
  get_property(made GLOBAL PROPERTY _veltisp_root_${root_name})
  if(NOT made)
    # The root is made afresh at every configure, so that it follows the table.
    file(REMOVE_RECURSE "${root}")
    file(MAKE_DIRECTORY "${root}")
    set(entries "${folder}" ${may})
    # Shortest first: an entry inside one already linked (app/session beside app) is there already.
    list(SORT entries COMPARE NATURAL)
    set(linked "")
    foreach(entry IN LISTS entries)
      set(covered FALSE)
      foreach(done IN LISTS linked)
        string(FIND "${entry}/" "${done}/" at)
        if(at EQUAL 0)
          set(covered TRUE)
        endif()
      endforeach()
      if(covered)
        continue()
      endif()
      get_filename_component(parent "${root}/${entry}" DIRECTORY)
      file(MAKE_DIRECTORY "${parent}")
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${entry}" "${root}/${entry}" SYMBOLIC)
      list(APPEND linked "${entry}")
    endforeach()
    set_property(GLOBAL PROPERTY _veltisp_root_${root_name} TRUE)
  endif()
  target_include_directories(${target} PRIVATE "${root}")
  string(REPLACE ";" "," may_arg "${may}")
  string(REPLACE ";" "," layers_arg "${_folders}")
  set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
    "${Python3_EXECUTABLE}" "${_veltisp_layers_dir}/check_includes.py"
    "--source-dir=${PROJECT_SOURCE_DIR}" "--binary-dir=${CMAKE_BINARY_DIR}"
    "--layer=${folder}" "--may=${may_arg}" "--layers=${layers_arg}" -- ${VELTISP_COMPILER_CACHE})
endfunction()

# Puts every library and program of the layers' folders in its folder's layer; run once the whole
# project is read (veltisp_apply_layers below defers it to then), so that no target is left out.
function(_veltisp_layer_targets dir)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${dir}")
  if(folder IN_LIST _folders)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
        veltisp_layer(${target} "${folder}")
      endif()
    endforeach()
  endif()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _veltisp_layer_targets("${sub}")
  endforeach()
endfunction()

function(veltisp_apply_layers)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _veltisp_layer_targets "${PROJECT_SOURCE_DIR}")
endfunction()
