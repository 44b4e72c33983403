# The install manifest (cmake --install, prefix /usr/local by default): every deliverable at the
# place the system looks for it. Included after every folder, whose targets it names.
# Tests, test programs and the virtual token have no install rules: they never leave the build.
#
#   lib/libHollowmere.so                         the PKCS#11 module (the configuration record's
#                                                path) -- target Hollowmere
#   lib/libJW_RODezoz.so* + lib/JW_RODezoz_Resources/   the dialog library and its resources,
#                                                next to it, where the library looks for them
#   bin/HollowmereTool + share/applications/HollowmereTool.desktop -- target HollowmereTool
#   bin/jw_BHM_monitord + HM_AUTOSTART_DIR/jw_BHM_monitord.desktop -- target jw_BHM_monitord
#   lib/libHMBANK.so + include/<its PUBLIC_HEADER files> -- target HMBANK
#   HM_UDEV_RULES_DIR/70-hollowmere-token.rules  seat access to the token (uaccess)
#   HM_P11KIT_MODULES_DIR/hollowmere.module      p11-kit's entry for the module
#
# The three folders that the system reads outside the prefix are cache settings: a relative
# value lies under the prefix, an absolute one is used as it is (under DESTDIR for a staged
# install). Their defaults, chosen at the first configure from CMAKE_INSTALL_PREFIX, are the
# folders the system reads for that prefix. The files they hold form the install component
# "system", so `cmake --install <build> --component system` lays out only them. (STRING, not
# PATH: a relative value given with -D stays relative, under the prefix.)
include(GNUInstallDirs)

# XDG autostart entries are read from /etc/xdg, whatever the prefix.
set(HM_AUTOSTART_DIR /etc/xdg/autostart CACHE STRING
    "Folder of the agent's XDG autostart entry (relative: under the install prefix)")
# udev reads rules from <prefix>/lib/udev/rules.d only for the /usr prefix; any other prefix
# puts the rule where the administrator's rules live.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(hm_udev_default lib/udev/rules.d)
else()
  set(hm_udev_default /etc/udev/rules.d)
endif()
set(HM_UDEV_RULES_DIR ${hm_udev_default} CACHE STRING
    "Folder of the token's udev rule (relative: under the install prefix)")
# p11-kit reads module entries from its package folder (p11_module_configs of p11-kit-1, for
# the /usr prefix) and from the system configuration folder /etc/pkcs11/modules; it never
# reads <prefix>/share/p11-kit/modules for any other prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(hm_p11kit_default p11-kit-1 p11_module_configs)
  endif()
  if(NOT hm_p11kit_default)
    set(hm_p11kit_default /usr/share/p11-kit/modules)
  endif()
else()
  set(hm_p11kit_default /etc/pkcs11/modules)
endif()
set(HM_P11KIT_MODULES_DIR ${hm_p11kit_default} CACHE STRING
    "Folder of the module's p11-kit entry (relative: under the install prefix)")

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
       \"# Hollowmere PKCS#11 module: p11-kit-aware applications (GnuTLS, p11tool, Firefox\\n# through p11-kit-proxy) load it without further configuration.\\nmodule: \${module_path}\\n\")"
        COMPONENT system)
install(FILES ${PROJECT_BINARY_DIR}/hollowmere.module DESTINATION ${HM_P11KIT_MODULES_DIR}
        COMPONENT system)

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
install(FILES ${PROJECT_SOURCE_DIR}/monitord/jw_BHM_monitord.desktop
        DESTINATION ${HM_AUTOSTART_DIR} COMPONENT system)

set_target_properties(HMBANK PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS HMBANK LIBRARY DESTINATION ${HM_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES ${HM_UDEV_RULE} DESTINATION ${HM_UDEV_RULES_DIR} COMPONENT system)
