# Runtime costs against the bare system calls: one log line vs write(2), one process-mutex
# lock and unlock vs a semop(2) pair.
add_executable(bench_runtime ${CMAKE_CURRENT_LIST_DIR}/RuntimeBench.cpp)
target_link_libraries(bench_runtime PRIVATE hm_runtime)
