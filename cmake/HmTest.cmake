# hm_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>])
# Builds a GoogleTest program and registers each of its tests with CTest. Every test runs
# through tests/isolate.sh: private IPC, mount and PID namespaces with a fresh /tmp and
# /dev/shm, so tests run in parallel and leave nothing behind.
set(HM_ISOLATE ${PROJECT_SOURCE_DIR}/tests/isolate.sh)
function(hm_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE hm_headers ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # The environment travels as VAR=value arguments of the wrapper: a list in the ENVIRONMENT
  # test property does not survive test discovery.
  set(wrapper ${HM_ISOLATE} ${ARG_ENV})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${wrapper}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
