# cmake -DFILE=<library> -DREADELF=<readelf> -P CheckNoGuiLibraries.cmake
# Fails when loading the library maps the dialog library or its GUI stack (Qt, ICU, X11/xcb,
# OpenGL): the module loads the dialog library only when it first prompts, so a program that
# loads the module to list or sign pays nothing for windows. Checks the library's own
# dependencies (readelf -d) and everything the dynamic loader maps for it (ldd).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/CheckFileList.cmake)
set(gui_pattern "(libQt[0-9A-Za-z]*|libicu[a-z0-9]*|libX[A-Za-z0-9]*|libxcb[-a-z0-9]*|libxkbcommon[-a-z0-9]*|libEGL|libGL[A-Za-z]*|libJW_RODezoz)\\.so")
hm_require_file("${FILE}")
execute_process(COMMAND ${READELF} -d "${FILE}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${FILE}")
endif()
execute_process(COMMAND ldd "${FILE}" OUTPUT_VARIABLE mapped RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd failed on ${FILE}")
endif()
set(found "")
foreach(text IN ITEMS "${dynamic}" "${mapped}")
  string(REGEX MATCHALL "${gui_pattern}" names "${text}")
  list(APPEND found ${names})
endforeach()
list(REMOVE_DUPLICATES found)
hm_fail_on_findings("${FILE} maps GUI libraries when loaded" "${found}")
