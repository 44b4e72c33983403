# What sharing the token costs: on-token signatures per second of one client alone and with a
# login loop, an object loop and a lister beside it, each in its own process on one fresh
# virtual token (the soak's roles, tests/p11clients/SoakClient.cpp). Run it isolated:
# tests/isolate.sh build/plain/bench/bench_sharing [milliseconds] 2>/dev/null
add_executable(bench_sharing ${PROJECT_SOURCE_DIR}/tests/p11clients/SoakClient.cpp
               ${PROJECT_SOURCE_DIR}/tests/p11clients/SoakRoles.cpp
               ${PROJECT_SOURCE_DIR}/tests/p11clients/SoakLedger.cpp)
target_link_libraries(bench_sharing PRIVATE hm_headers hm_test_vtoken hm_test_openssl
                      ${CMAKE_DL_LIBS})
add_dependencies(bench_sharing Hollowmere hollowmere-vtoken)
target_compile_definitions(bench_sharing PRIVATE HM_SOAK_BENCH=1
                           HM_SOAK_MODULE="$<TARGET_FILE:Hollowmere>")
