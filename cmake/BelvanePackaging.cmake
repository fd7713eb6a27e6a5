# A Debian package of the whole installation: `cpack -G DEB` in the build
# directory gives belvane-drucker_<version>_<arch>.deb.
#
# Every install rule names an absolute destination (the paths are built in),
# so the package is laid out through DESTDIR.
set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)
# The prefix is only a directory the package would make; no rule installs
# below it. The installation directory is one the package has anyway.
set(CPACK_INSTALL_PREFIX /opt/belvane)
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/belvane)
set(CPACK_PACKAGE_NAME belvane-drucker)
set(CPACK_PACKAGE_VENDOR Belvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Belvane Drucker: print to your Belvane account")
set(CPACK_PACKAGE_DESCRIPTION
    "A virtual printer: every user who sets it up gets a CUPS queue of their own\nwhose jobs the Belvane Drucker application hands to the user's account.")
set(CPACK_PACKAGE_CONTACT "Belvane Drucker maintainers <drucker@belvane.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link are found by dpkg-shlibdeps; these are what
# the programs run or talk to (cupsd, lpadmin, pkexec, node, xdg-open, the
# Secret Service client library, pgrep in the setup script).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "cups-daemon, cups-client, libcups2, libqpdf29, libqt6widgets6, libqt6dbus6, libsecret-1-0, nodejs, pkexec | policykit-1, xdg-utils, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Directories the package makes are root's and 0755 whatever the umask of
# the build (CUPS refuses a filter in a group-writable directory).
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
include(CPack)
