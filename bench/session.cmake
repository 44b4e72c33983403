# Streams through a session's C_ functions: our module and SoftHSM2 against OpenSSL's EVP called
# directly (run with bench/with-tokens.sh).
add_executable(bench_session ${CMAKE_CURRENT_LIST_DIR}/SessionBench.cpp)
target_link_libraries(bench_session PRIVATE hm_headers hm_test_openssl OpenSSL::Crypto
                      ${CMAKE_DL_LIBS})
add_dependencies(bench_session Hollowmere hollowmere-vtoken)
target_compile_definitions(bench_session PRIVATE HM_MODULE_PATH="$<TARGET_FILE:Hollowmere>")
