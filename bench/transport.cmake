# Host cost of one APDU exchange through the token driver against a bare request and answer
# over the same virtual-bus socket.
add_executable(h2_transport_bench ${CMAKE_CURRENT_LIST_DIR}/TransportBench.cpp)
target_link_libraries(h2_transport_bench PRIVATE hm_token hm_usb)
add_dependencies(h2_transport_bench hollowmere-vtoken)
target_compile_definitions(h2_transport_bench PRIVATE
  HM_VTOKEN_BIN="$<TARGET_FILE:hollowmere-vtoken>")
