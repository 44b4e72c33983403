# Software cryptography through the objects against direct calls of the library each runs on.
add_executable(bench_objects ${CMAKE_CURRENT_LIST_DIR}/ObjectBench.cpp)
target_link_libraries(bench_objects PRIVATE hm_object)
target_link_libraries(bench_objects PRIVATE OpenSSL::Crypto)
