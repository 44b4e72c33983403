# What sharing the token costs: on-token signatures per second of one client alone and with a
# login loop, an object loop and a lister beside it, each in its own process on one fresh
# virtual token, over several runs, with where the token's capacity goes. The roles are the
# soak's (tests/p11clients/SoakClient.cpp), run by a program of their own. Run it isolated:
# tests/isolate.sh build/plain/bench/bench_sharing [ms [rounds [runs]]] 2>/dev/null
add_executable(hm_bench_sharing_roles ${PROJECT_SOURCE_DIR}/tests/p11clients/SoakClient.cpp
               ${PROJECT_SOURCE_DIR}/tests/p11clients/SoakRoles.cpp
               ${PROJECT_SOURCE_DIR}/tests/p11clients/SoakLedger.cpp)
target_link_libraries(hm_bench_sharing_roles PRIVATE hm_headers hm_test_vtoken hm_test_openssl
                      ${CMAKE_DL_LIBS})
target_compile_definitions(hm_bench_sharing_roles PRIVATE HM_SOAK_BENCH=1
                           HM_SOAK_MODULE="$<TARGET_FILE:Hollowmere>")

add_executable(bench_sharing ${CMAKE_CURRENT_LIST_DIR}/SharingBench.cpp)
target_link_libraries(bench_sharing PRIVATE hm_headers hm_test_vtoken)
add_dependencies(bench_sharing Hollowmere hollowmere-vtoken hm_bench_sharing_roles)
target_compile_definitions(bench_sharing PRIVATE
                           HM_BENCH_MODULE="$<TARGET_FILE:Hollowmere>"
                           HM_SHARING_ROLES="$<TARGET_FILE:hm_bench_sharing_roles>")
