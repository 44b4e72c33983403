# Host cost of one APDU exchange through the token driver against the same requests (recorded
# from the driver) sent bare over the same virtual-bus socket. The driver's dialogs are the
# scripted stand-in: the benchmark never shows one and does not load the dialog library.
add_executable(bench_transport ${CMAKE_CURRENT_LIST_DIR}/TransportBench.cpp)
target_link_libraries(bench_transport PRIVATE hm_token hm_test_dialogs hm_test_vtoken hm_usb
                      ${CMAKE_DL_LIBS})
