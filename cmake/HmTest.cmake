# hm_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>])
# Builds a GoogleTest program and registers each of its tests with CTest. Every test runs
# through tests/isolate.sh: private IPC, mount and PID namespaces with a fresh /tmp and
# /dev/shm, so tests run in parallel and leave nothing behind. In the ThreadSanitizer build
# tests/tsan_reports.sh runs each test command with the sanitizer's options and judges its
# reports (what the sanitizer cannot see inside Qt and GLib is suppressed, tests/tsan.supp, or,
# where Debian's libraries carry no names to suppress by, left out when both accesses of a race
# are theirs).
set(HM_ISOLATE ${PROJECT_SOURCE_DIR}/tests/isolate.sh)
if(HM_TSAN)
  set(HM_ISOLATE ${PROJECT_SOURCE_DIR}/tests/tsan_reports.sh ${HM_ISOLATE})
endif()
function(hm_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE hm_headers ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # The environment travels as VAR=value arguments of the wrapper: a list in the ENVIRONMENT
  # test property does not survive test discovery.
  set(wrapper ${HM_ISOLATE} ${ARG_ENV})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${wrapper}")
  # The time-outs only stop a test that hangs: generous, since the sanitized builds run several
  # times slower, and slower still on a machine that other builds load.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    PROPERTIES TIMEOUT 900)
endfunction()

# Programs we do not build (pkcs11-tool, p11tool, python3, openssl, p11-kit) that load the
# sanitized module need the sanitizer runtimes first in their library list; their own leaks are
# not ours to report. libstdc++ too: a host without it (Python) leaves ASan's exception
# interceptor unset. Passed to isolate.sh as VAR=value arguments.
set(HM_FOREIGN_HOST_ENV "")
if(HM_SANITIZE)
  foreach(lib asan ubsan stdc++)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${lib}.so
                    OUTPUT_VARIABLE ${lib}_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(${lib}_path "${${lib}_path}" REALPATH)
  endforeach()
  set(HM_FOREIGN_HOST_ENV "LD_PRELOAD=${asan_path}:${ubsan_path}:${stdc++_path}"
      "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0")
elseif(HM_TSAN)
  # ThreadSanitizer kills the shell scripts in between, so the scenarios preload its runtime
  # into each client program alone (tests/p11clients/common.sh).
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                  OUTPUT_VARIABLE tsan_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(tsan_path "${tsan_path}" REALPATH)
  set(HM_FOREIGN_HOST_ENV "HM_CLIENT_PRELOAD=${tsan_path}")
endif()
