# Value-to-name tables, padded text fields and encoding utilities of the PKCS#11 layer.
add_library(hm_p11util STATIC
  ${CMAKE_CURRENT_LIST_DIR}/NameTables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PaddedText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EncodingUtils.cpp
)
target_link_libraries(hm_p11util PUBLIC hm_headers)
