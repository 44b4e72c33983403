# The layer check: a module folder includes only itself and the folders below it, in the order
#   runtime -> platform -> crypto -> token -> object -> store -> slot -> session -> p11
# plus the few headers HM_LAYER_ALLOWED names. Runs when the build is configured (include()) and
# again at build time whenever a source of these folders changes
# (cmake -DHM_SOURCE_DIR=<tree> -P cmake/CheckLayers.cmake); a wrong include stops the build.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
set(HM_LAYERS runtime platform crypto token object store slot session p11)
# "<folder>:<include path>" pairs allowed besides the layers below: the token driver calls the
# dialog library through its C header.
set(HM_LAYER_ALLOWED "token:rodezoz/JW_RODezoz.h")

# Sets <out> to the wrong includes ("file:line: path") of the tree at <root>.
function(hm_find_layer_violations root out)
  set(below "")
  set(found "")
  foreach(layer IN LISTS HM_LAYERS)
    list(APPEND below ${layer})
    file(GLOB_RECURSE sources "${root}/${layer}/*.h" "${root}/${layer}/*.hpp"
         "${root}/${layer}/*.c" "${root}/${layer}/*.cc" "${root}/${layer}/*.cpp")
    foreach(source IN LISTS sources)
      file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" path "${line}")
        string(REGEX REPLACE "/.*" "" folder "${path}")
        if(folder IN_LIST below OR "${layer}:${path}" IN_LIST HM_LAYER_ALLOWED)
          continue()
        endif()
        # Only folders of this tree are layers; anything else is an outside library.
        if(IS_DIRECTORY "${root}/${folder}")
          file(RELATIVE_PATH rel "${root}" "${source}")
          list(APPEND found "${rel}: #include \"${path}\"")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(hm_check_layers root)
  hm_find_layer_violations("${root}" violations)
  if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Includes against the layer order (${HM_LAYERS}):\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND HM_SOURCE_DIR)
  hm_check_layers("${HM_SOURCE_DIR}")
endif()
