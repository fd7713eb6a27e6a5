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
# runs beside them: the scheduler and its tools (lpadmin, lpstat), pkexec and
# polkitd for the setup prompt, node for the runtime script, xdg-open for
# links, pgrep in the setup script.
# libcups is opened at run time (shared/src/cupsjob.cpp), which dpkg-shlibdeps
# cannot see: its entry is what it would derive from the calls made. So is
# GnuTLS, which the filter opens for an encrypted document
# (filter/gnutls_on_demand.cpp); its ten calls date from 3.7.0 in its symbols
# file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcups2 (>= 1.7.0), libgnutls30 (>= 3.7.0), cups-daemon, cups-client, nodejs, polkitd, pkexec, xdg-utils, procps")
# Stripped (below). No -dbgsym package: CPack 3.25 lists build-tree paths in
# its md5sums and gives it no copyright or changelog.
set(CPACK_STRIP_FILES ON)
# CPack counts the size of what a link points to: resources/node would count
# the build host's node. The package is rebuilt with the size dpkg counts.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/installed-size.cmake)
# /etc/belvane/config.json, where an administrator names the account
# service, is made by postinst from the package's default and left alone
# after that (preinst moves 0.1.0's edited copy there): no conffile, so no
# upgrade stops at a question. The one conffile is the system-wide autostart
# entry.
# postrm takes what setup.sh wrote into cupsd.conf out with setup.sh's own
# code for it, which is gone by then.
set(BV_SETUP_SCRIPT ${CMAKE_SOURCE_DIR}/companions/setup/setup.sh)
file(READ ${BV_SETUP_SCRIPT} bv_setup)
string(FIND "${bv_setup}" "# ---- cupsd.conf: " bv_from)
string(FIND "${bv_setup}" "# ---- end of cupsd.conf ----" bv_to)
if(bv_from EQUAL -1 OR bv_to LESS bv_from)
  message(FATAL_ERROR "${BV_SETUP_SCRIPT} has no marked cupsd.conf section")
endif()
math(EXPR bv_length "${bv_to} - ${bv_from}")
string(SUBSTRING "${bv_setup}" ${bv_from} ${bv_length} bv_section)
file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/postrm.in bv_postrm)
string(REPLACE "@BV_CUPSD_CONF_EDIT@" "${bv_section}" bv_postrm "${bv_postrm}")
file(WRITE ${CMAKE_BINARY_DIR}/debian/postrm "${bv_postrm}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BV_SETUP_SCRIPT}
                                                          ${CMAKE_CURRENT_LIST_DIR}/debian/postrm.in)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/preinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Directories the package makes are root's and 0755 whatever the umask of
# the build (CUPS refuses a filter in a group-writable directory).
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
include(CPack)

# What Debian expects beside the files: copyright, changelog and the lintian
# overrides of the deliberate choices.
set(bv_doc_dir /usr/share/doc/${CPACK_PACKAGE_NAME})
bv_gzip(${CMAKE_CURRENT_LIST_DIR}/debian/changelog bv_changelog_gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${bv_changelog_gz}
              ${CMAKE_CURRENT_LIST_DIR}/debian/README.Debian
        DESTINATION ${bv_doc_dir}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT doc)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME ${CPACK_PACKAGE_NAME}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT doc)

# The programs are installed as files under their fixed names, which CMake
# strips only for install(TARGETS): stripped here as that would, and without
# the sections dh_strip drops too.
set(bv_installed_programs /usr/lib/cups/filter/belvane /usr/lib/cups/backend/belvane
    /opt/belvane/relay /opt/belvane/app/Belvane)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${bv_installed_programs})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${program}\" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"cannot strip \${program}\")
      endif()
    endforeach()
  endif()")
