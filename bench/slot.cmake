# The slot frame of every PKCS#11 call on a slot with a (virtual) token against the bare
# process locks it takes.
add_executable(bench_slot ${CMAKE_CURRENT_LIST_DIR}/SlotBench.cpp)
target_link_libraries(bench_slot PRIVATE hm_slot hm_test_dialogs hm_test_vtoken hm_usb)
add_dependencies(bench_slot hollowmere-vtoken)
