# Runtime costs against the bare system calls: one log line vs write(2), one process-mutex
# lock and unlock vs a semop(2) pair.
add_executable(hm_bench_runtime ${CMAKE_CURRENT_LIST_DIR}/RuntimeBench.cpp)
target_link_libraries(hm_bench_runtime PRIVATE hm_runtime)
