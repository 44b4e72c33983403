# The slot frame of every PKCS#11 call against a bare process-mutex lock and unlock.
add_executable(bench_slot ${CMAKE_CURRENT_LIST_DIR}/SlotBench.cpp)
target_link_libraries(bench_slot PRIVATE hm_slot)
