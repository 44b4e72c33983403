# What loading costs: our module against SoftHSM2, each dlopened and initialized in a fresh
# process (run-load-bench.sh sets up the virtual token and SoftHSM's configuration).
add_executable(hm_bench_load ${CMAKE_CURRENT_LIST_DIR}/LoadBench.cpp)
target_link_libraries(hm_bench_load PRIVATE hm_headers ${CMAKE_DL_LIBS})
add_dependencies(hm_bench_load Hollowmere hollowmere-vtoken)
