# On-token RSA signing through the module (loaded with dlopen) against the token driver's own
# sign call, on one fresh virtual token. The driver's dialogs are the scripted stand-in.
add_executable(bench_module_sign ${CMAKE_CURRENT_LIST_DIR}/ModuleSignBench.cpp)
target_link_libraries(bench_module_sign PRIVATE hm_token hm_test_dialogs hm_test_vtoken
                      hm_test_openssl hm_usb ${CMAKE_DL_LIBS})
add_dependencies(bench_module_sign Hollowmere hollowmere-vtoken)
target_compile_definitions(bench_module_sign PRIVATE HM_MODULE_PATH="$<TARGET_FILE:Hollowmere>")
