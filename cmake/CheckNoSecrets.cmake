# cmake -DFILES=<a;b> -DSECRETS=<x;y> -P CheckNoSecrets.cmake
# Fails when a printable string of one of the files contains one of the secrets: the virtual
# token's own PIN and keys must never be built into the module's libraries.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/CheckFileList.cmake)
set(found "")
foreach(file IN LISTS FILES)
  hm_require_file("${file}")
  foreach(secret IN LISTS SECRETS)
    # The secrets are digits and hex letters: plain text as a pattern.
    file(STRINGS "${file}" hits REGEX "${secret}" LIMIT_COUNT 1)
    if(hits)
      list(APPEND found "${file} holds \"${secret}\"")
    endif()
  endforeach()
endforeach()
hm_fail_on_findings("Virtual-token secrets in module libraries" "${found}")
