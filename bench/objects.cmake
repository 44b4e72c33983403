# One call's work on each kind of software object through the C_ functions: our module and
# SoftHSM2 against OpenSSL's EVP called directly (run with bench/with-tokens.sh).
add_executable(bench_objects ${CMAKE_CURRENT_LIST_DIR}/ObjectBench.cpp)
target_link_libraries(bench_objects PRIVATE hm_headers hm_test_openssl OpenSSL::Crypto
                      ${CMAKE_DL_LIBS})
add_dependencies(bench_objects Hollowmere hollowmere-vtoken)
target_compile_definitions(bench_objects PRIVATE HM_MODULE_PATH="$<TARGET_FILE:Hollowmere>")
