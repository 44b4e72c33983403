# The PKCS#11 module libHollowmere.so: the function bodies (hm_p11, also linked by unit tests)
# and the shared library with the exports and the two function lists.
add_library(hm_p11 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/P11InitBodies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11UnsupportedBodies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11Frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TemplateDump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11SlotBodies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11AuxBodies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11TokenBodies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11SessionBodies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11LoginBody.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11ObjectBodies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11CryptoBodies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11KeyGenBodies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WrapTemplates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11WrapBodies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11UnwrapBody.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sm2KeyImport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PromptPinChanger.cpp
)
target_link_libraries(hm_p11 PUBLIC hm_headers hm_p11env hm_p11util hm_runtime hm_slot hm_object
                      hm_token hm_store hm_session)

add_library(Hollowmere SHARED
  ${CMAKE_CURRENT_LIST_DIR}/P11Exports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/P11FunctionLists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ModuleDialogs.cpp
)
# Only the 68 C_* functions and E_GetAuxFunctionList leave the module; -Bsymbolic keeps the
# list entries on our own functions even when the host exports functions of the same names.
# nodelete: clients unload modules while the module's threads still run.
# The dialog library is not linked (it brings Qt): the module loads it by its file name at the
# first prompt, through its run path: next to it once installed, its build folder in the build.
set_target_properties(Hollowmere PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/libHollowmere.map
  BUILD_RPATH "$ORIGIN;$<TARGET_FILE_DIR:JW_RODezoz>" INSTALL_RPATH "$ORIGIN")
target_link_libraries(Hollowmere PRIVATE hm_p11)
target_compile_definitions(Hollowmere PRIVATE
  HM_DIALOG_LIBRARY="$<TARGET_SONAME_FILE_NAME:JW_RODezoz>")
add_dependencies(Hollowmere JW_RODezoz)
target_link_options(Hollowmere PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/libHollowmere.map
  -Wl,-z,defs -Wl,-z,nodelete -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
