# The install manifest (cmake --install, prefix /usr/local by default): every deliverable at the
# place the system looks for it. Included after every folder, whose targets it names.
# Tests, test programs and the virtual token have no install rules: they never leave the build.
#
#   lib/libHollowmere.so                         the PKCS#11 module (the configuration record's
#                                                path) -- target Hollowmere
#   lib/libJW_RODezoz.so* + lib/JW_RODezoz_Resources/   the dialog library and its resources,
#                                                next to it, where the library looks for them
#   bin/HollowmereTool + share/applications/HollowmereTool.desktop -- target HollowmereTool
#   bin/jw_BHM_monitord + /etc/xdg/autostart/jw_BHM_monitord.desktop -- target jw_BHM_monitord
#   lib/libHMBANK.so + include/<its PUBLIC_HEADER files> -- target HMBANK
#   lib/udev/rules.d/70-hollowmere-token.rules   seat access to the token (uaccess)
#   share/p11-kit/modules/hollowmere.module      p11-kit's entry for the module
include(GNUInstallDirs)

# The libraries go to <prefix>/lib itself (not a multiarch folder): the configuration record
# and the p11-kit entry name that path.
set(HM_INSTALL_LIBDIR lib)
set(HM_MODULE_FILE_NAME ${CMAKE_SHARED_LIBRARY_PREFIX}Hollowmere${CMAKE_SHARED_LIBRARY_SUFFIX})

set_target_properties(Hollowmere PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS Hollowmere LIBRARY DESTINATION ${HM_INSTALL_LIBDIR})
# The entry names the module where this install puts it (--prefix is honoured).
install(CODE "
  set(module_path \"\${CMAKE_INSTALL_PREFIX}/${HM_INSTALL_LIBDIR}/${HM_MODULE_FILE_NAME}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/hollowmere.module\"
       \"# Hollowmere PKCS#11 module: p11-kit-aware applications (GnuTLS, p11tool, Firefox\\n# through p11-kit-proxy) load it without further configuration.\\nmodule: \${module_path}\\n\")")
install(FILES ${PROJECT_BINARY_DIR}/hollowmere.module
        DESTINATION ${CMAKE_INSTALL_DATADIR}/p11-kit/modules)

set_target_properties(JW_RODezoz PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS JW_RODezoz LIBRARY DESTINATION ${HM_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/rodezoz/resources/
        DESTINATION ${HM_INSTALL_LIBDIR}/JW_RODezoz_Resources)

set_target_properties(HollowmereTool PROPERTIES INSTALL_RPATH "$ORIGIN/../${HM_INSTALL_LIBDIR}")
install(TARGETS HollowmereTool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/tool/HollowmereTool.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set_target_properties(jw_BHM_monitord PROPERTIES INSTALL_RPATH "$ORIGIN/../${HM_INSTALL_LIBDIR}")
install(TARGETS jw_BHM_monitord RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# XDG autostart is read from /etc/xdg, whatever the prefix.
install(FILES ${PROJECT_SOURCE_DIR}/monitord/jw_BHM_monitord.desktop
        DESTINATION /etc/xdg/autostart)

set_target_properties(HMBANK PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS HMBANK LIBRARY DESTINATION ${HM_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# udev reads rules from <prefix>/lib/udev/rules.d only for the /usr prefix; any other prefix
# puts the rule where the administrator's rules live. HM_UDEV_RULES_DIR chooses another place.
if(NOT HM_UDEV_RULES_DIR)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(HM_UDEV_RULES_DIR lib/udev/rules.d)
  else()
    set(HM_UDEV_RULES_DIR /etc/udev/rules.d)
  endif()
endif()
install(FILES ${HM_UDEV_RULE} DESTINATION ${HM_UDEV_RULES_DIR})
