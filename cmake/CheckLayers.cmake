# The layer check: a module folder includes only itself and the folders below it, in the order
#   runtime -> platform -> crypto -> token -> object -> store -> slot -> session -> p11
# plus the few headers HM_LAYER_ALLOWED names, whether it writes "folder/X.h", <folder/X.h> or a
# relative "../folder/X.h". A test folder includes only its own files and tests/common. Runs when
# the build is configured (include()), again at build time whenever a source of these folders
# changes, and as a test (cmake -DHM_SOURCE_DIR=<tree> -P cmake/CheckLayers.cmake); a wrong
# include stops the build.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
set(HM_LAYERS runtime platform crypto token object store slot session p11)
# "<folder>:<include path>" pairs allowed besides the layers below: the token driver calls the
# dialog library through its C header.
set(HM_LAYER_ALLOWED "token:rodezoz/JW_RODezoz.h")

# Sets <folder> to the folder of the tree at <root> that an include line of <source> names, or
# to "" when it names none: "a/b.h" and <a/b.h> name a/, a relative "../a/b.h" is taken from the
# source's own folder. Sets <path> to the included file's path from <root>.
function(hm_included_folder root source line folder path)
  string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^\">]+)[\">].*" "\\1" included "${line}")
  if(included MATCHES "^\\.")
    get_filename_component(source_dir "${source}" DIRECTORY)
    get_filename_component(absolute "${included}" ABSOLUTE BASE_DIR "${source_dir}")
    file(RELATIVE_PATH included "${root}" "${absolute}")
  endif()
  string(REGEX REPLACE "/.*" "" first "${included}")
  # Only folders of this tree count; anything else is an outside library.
  if(first STREQUAL "" OR first STREQUAL ".." OR NOT IS_DIRECTORY "${root}/${first}")
    set(first "")
  endif()
  set(${folder} "${first}" PARENT_SCOPE)
  set(${path} "${included}" PARENT_SCOPE)
endfunction()

# The include lines of <source> that name a path with a folder, quoted or in angle brackets.
function(hm_include_lines source out)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^\">]*/")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Sets <out> to the wrong includes ("file: #include path") of the tree at <root>.
function(hm_find_layer_violations root out)
  set(below "")
  set(found "")
  foreach(layer IN LISTS HM_LAYERS)
    list(APPEND below ${layer})
    file(GLOB_RECURSE sources "${root}/${layer}/*.h" "${root}/${layer}/*.hpp"
         "${root}/${layer}/*.c" "${root}/${layer}/*.cc" "${root}/${layer}/*.cpp")
    foreach(source IN LISTS sources)
      hm_include_lines("${source}" lines)
      foreach(line IN LISTS lines)
        hm_included_folder("${root}" "${source}" "${line}" folder path)
        if(folder STREQUAL "" OR folder IN_LIST below OR "${layer}:${path}" IN_LIST HM_LAYER_ALLOWED)
          continue()
        endif()
        file(RELATIVE_PATH rel "${root}" "${source}")
        list(APPEND found "${rel}: #include ${path}")
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Sets <out> to the includes ("file: #include path") by which one test folder reaches into
# another's files: test folders share helpers through tests/common alone.
function(hm_find_test_folder_violations root out)
  set(found "")
  file(GLOB folders LIST_DIRECTORIES true RELATIVE "${root}/tests" "${root}/tests/*")
  foreach(folder IN LISTS folders)
    if(NOT IS_DIRECTORY "${root}/tests/${folder}" OR folder STREQUAL "common")
      continue()
    endif()
    file(GLOB_RECURSE sources "${root}/tests/${folder}/*.h" "${root}/tests/${folder}/*.hpp"
         "${root}/tests/${folder}/*.c" "${root}/tests/${folder}/*.cc"
         "${root}/tests/${folder}/*.cpp")
    foreach(source IN LISTS sources)
      hm_include_lines("${source}" lines)
      foreach(line IN LISTS lines)
        hm_included_folder("${root}" "${source}" "${line}" top path)
        if(top STREQUAL "tests" AND path MATCHES "^tests/([^/]+)/"
           AND NOT CMAKE_MATCH_1 STREQUAL folder AND NOT CMAKE_MATCH_1 STREQUAL "common")
          file(RELATIVE_PATH rel "${root}" "${source}")
          list(APPEND found "${rel}: #include ${path}")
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
  hm_find_test_folder_violations("${root}" violations)
  if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Test folders reaching into each other (share through tests/common):\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND HM_SOURCE_DIR)
  hm_check_layers("${HM_SOURCE_DIR}")
endif()
