# Session operations against OpenSSL's EVP called directly.
add_executable(bench_session ${CMAKE_CURRENT_LIST_DIR}/SessionBench.cpp)
target_link_libraries(bench_session PRIVATE hm_session hm_p11env hm_object hm_token OpenSSL::Crypto)
