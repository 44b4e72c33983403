# cmake -DFILES=<a;b> -DNM=<nm> -P CheckSecureGetenv.cmake
# Fails when one of the files calls getenv: the libraries and programs read every variable that
# can change what they open with secure_getenv, so that a set-id host ignores it.
cmake_minimum_required(VERSION 3.25)
set(found "")
foreach(file IN LISTS FILES)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "missing ${file}")
  endif()
  execute_process(COMMAND ${NM} -D --undefined-only "${file}" OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  if(symbols MATCHES "(^|\n)[ \t]*U getenv(@|\n|$)")
    list(APPEND found "${file}")
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "getenv in place of secure_getenv:\n  ${text}")
endif()
