# The per-process library environment.
add_library(hm_p11env STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VZCSP11Env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CP11Env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11Mutex.cpp
)
target_link_libraries(hm_p11env PUBLIC hm_headers hm_runtime hm_ini hm_slot hm_session)
