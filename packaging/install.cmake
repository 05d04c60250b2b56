# Installation (cmake --install) and the Debian package (cpack -G DEB).
#
# The daemon goes to sbin: only the service manager and administrators start it. The sample
# configuration is installed as it is, with its two paths (the portal and the users file)
# pointing where this installation puts them; quodex.cfg and users.cfg themselves are copies of
# the samples made only where none exists yet (in the package they are conffiles, which dpkg
# never overwrites when an administrator changed them).
include(GNUInstallDirs)

set(QUODEX_SBIN_DIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(QUODEX_WEB_DIR ${CMAKE_INSTALL_FULL_DATADIR}/quodex/web)
set(QUODEX_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
# GNUInstallDirs maps the prefix /usr to /etc, any other prefix to PREFIX/etc.
set(QUODEX_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quodex)
set(QUODEX_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")

set(staged ${CMAKE_BINARY_DIR}/packaging)
file(READ ${CMAKE_SOURCE_DIR}/config/quodex.cfg.sample sample)
string(REPLACE "/usr/share/quodex/web" "${QUODEX_WEB_DIR}" sample "${sample}")
string(REPLACE "/etc/quodex/" "${QUODEX_CONF_DIR}/" sample "${sample}")
file(CONFIGURE OUTPUT ${staged}/quodex.cfg.sample CONTENT "${sample}" @ONLY)
# Re-run the configuration when the sample changes.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/config/quodex.cfg.sample)
configure_file(${CMAKE_SOURCE_DIR}/config/users.cfg.sample ${staged}/users.cfg.sample COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/quodex.service.in ${staged}/quodex.service @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${staged}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/conffiles.in ${staged}/debian/conffiles @ONLY)

# For the installation test: what it must find where, and the tools of this build.
file(CONFIGURE OUTPUT ${staged}/install-places.txt CONTENT "cmake=${CMAKE_COMMAND}
cpack=${CMAKE_CPACK_COMMAND}
sbin=${QUODEX_SBIN_DIR}
web=${QUODEX_WEB_DIR}
conf=${QUODEX_CONF_DIR}
unit=${QUODEX_SYSTEMD_UNIT_DIR}
doc=${QUODEX_DOC_DIR}
")

install(TARGETS quodex RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quodex/web
        PATTERN .gitkeep EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${staged}/quodex.service DESTINATION ${QUODEX_SYSTEMD_UNIT_DIR})
# The configuration holds the AMI secret: readable by its owner and group only (the package
# gives the group to the service's user).
set(conf_permissions OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${staged}/quodex.cfg.sample ${staged}/users.cfg.sample DESTINATION ${QUODEX_CONF_DIR}
        PERMISSIONS ${conf_permissions})
install(CODE "
  foreach(name quodex.cfg users.cfg)
    if(EXISTS \"\$ENV{DESTDIR}${QUODEX_CONF_DIR}/\${name}\")
      message(STATUS \"Kept: \$ENV{DESTDIR}${QUODEX_CONF_DIR}/\${name}\")
    else()
      file(INSTALL DESTINATION \"${QUODEX_CONF_DIR}\" TYPE FILE RENAME \${name}
           PERMISSIONS ${conf_permissions} FILES \"${staged}/\${name}.sample\")
    endif()
  endforeach()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quodex)
set(CPACK_PACKAGE_VENDOR "quodex")
set(CPACK_PACKAGE_CONTACT "quodex maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "active-calls server for Asterisk: live call lists, call control and web portal")
set(CPACK_PACKAGE_DESCRIPTION "quodex follows an Asterisk exchange over its Manager Interface, pushes the \
live call list to browsers and a mobile app over WebSocket, turns their requests into AMI \
actions, corrects the exchange's call-detail records and serves the users' web portal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The build keeps its debug lines; the package does not need them.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# php-cgi: the server does not start without an interpreter for the portal's pages.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "php-cgi, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${staged}/debian/postinst ${staged}/debian/prerm ${staged}/debian/postrm ${staged}/debian/conffiles)
include(CPack)
