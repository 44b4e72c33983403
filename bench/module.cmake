# The module against SoftHSM2 through their function lists (run-module-bench.sh sets up the
# virtual token and SoftHSM's token folder).
add_executable(hm_bench_module ${CMAKE_CURRENT_LIST_DIR}/ModuleBench.cpp)
target_link_libraries(hm_bench_module PRIVATE hm_headers hm_runtime hm_test_openssl OpenSSL::Crypto
                      ${CMAKE_DL_LIBS})
add_dependencies(hm_bench_module Hollowmere hollowmere-vtoken)
