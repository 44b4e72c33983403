# Software cryptography through the objects against direct mbed TLS calls.
add_executable(bench_objects ${CMAKE_CURRENT_LIST_DIR}/ObjectBench.cpp)
target_link_libraries(bench_objects PRIVATE hm_object)
