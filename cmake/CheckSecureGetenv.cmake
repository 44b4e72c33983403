# cmake -DFILES=<a;b> -DNM=<nm> -P CheckSecureGetenv.cmake
# Fails when one of the files calls getenv: the libraries and programs read every variable that
# can change what they open with secure_getenv, so that a set-id host ignores it.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/CheckFileList.cmake)
set(found "")
foreach(file IN LISTS FILES)
  hm_require_file("${file}")
  execute_process(COMMAND ${NM} -D --undefined-only "${file}" OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  if(symbols MATCHES "(^|\n)[ \t]*U getenv(@|\n|$)")
    list(APPEND found "${file}")
  endif()
endforeach()
hm_fail_on_findings("getenv in place of secure_getenv" "${found}")
