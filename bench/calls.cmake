# Two builds of the module compared call by call on one fresh virtual token (on-token sign,
# attribute read); bench/run-compare-modules.sh builds the previous commit's module for it.
add_executable(hm_bench_calls ${CMAKE_CURRENT_LIST_DIR}/CallCompareBench.cpp)
target_link_libraries(hm_bench_calls PRIVATE hm_headers hm_test_vtoken ${CMAKE_DL_LIBS})
add_dependencies(hm_bench_calls Hollowmere hollowmere-vtoken)
