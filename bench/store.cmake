# A second process's object sync after one changed data object, against one after no change.
add_executable(bench_store ${CMAKE_CURRENT_LIST_DIR}/StoreBench.cpp)
target_link_libraries(bench_store PRIVATE hm_store hm_object hm_token)
