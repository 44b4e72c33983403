# Many processes on one token: open + find + close, a logged-in RSA verification and a logged-in
# 64-byte digest from 1, 2, 4 and 8 processes at once, our module against SoftHSM2 (run-multiprocess-bench.sh sets up the virtual token and SoftHSM's
# token folder).
add_executable(hm_bench_multiprocess ${CMAKE_CURRENT_LIST_DIR}/MultiProcessBench.cpp
                                     ${PROJECT_SOURCE_DIR}/p11/NameTables.cpp)
target_link_libraries(hm_bench_multiprocess PRIVATE hm_headers hm_test_openssl OpenSSL::Crypto
                      ${CMAKE_DL_LIBS})
add_dependencies(hm_bench_multiprocess Hollowmere hollowmere-vtoken)
# SoftHSM2 whose C_Initialize fails in about one process of four: the benchmark's peer when its
# handling of a failed process is tried (bench/FlakySoftHsm.cpp).
add_library(hm_bench_flaky_softhsm MODULE ${CMAKE_CURRENT_LIST_DIR}/FlakySoftHsm.cpp)
target_link_libraries(hm_bench_flaky_softhsm PRIVATE hm_headers ${CMAKE_DL_LIBS})
