# The Debian package: "cpack -G DEB" in the build directory (after the build) writes
# radar-acq_VERSION_ARCH.deb with everything the install step installs, under /usr, and
# the options file as a conffile in /etc.

# The changelog and copyright every Debian package carries, compressed as it wants them.
set(RADAR_DEB_DOC ${CMAKE_BINARY_DIR}/deb-doc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${RADAR_DEB_DOC}/changelog @ONLY)
add_custom_command(OUTPUT ${RADAR_DEB_DOC}/changelog.gz
  COMMAND gzip -9nkf ${RADAR_DEB_DOC}/changelog
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
  COMMENT "Package changelog")
add_custom_target(deb_changelog ALL DEPENDS ${RADAR_DEB_DOC}/changelog.gz)
install(FILES ${RADAR_DEB_DOC}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(RADAR_CONFFILE /etc/default/radar-acq)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/conffiles.in ${RADAR_DEB_DOC}/conffiles @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME radar-acq)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "radar-acq developers")
set(CPACK_PACKAGE_CONTACT "radar-acq developers <radar-acq@station.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended acquisition for a radar receiver station")
set(CPACK_PACKAGE_DESCRIPTION
    "Acquires blocks of complex voltage samples from a digital receiver (or
a built-in simulated echo source), processes them on line (integration,
decoding, spectra) and stores them in self-describing data files, one
directory per day, within a daily window. Includes the data tools
(radar-check, radar-quicklook, radar-watch, radar-export, radar-status), hardened
service units for the acquisition and the station page, and a dashboard.")
# radar-acq_1.0.0_amd64.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links (found by dpkg-shlibdeps), and the interpreter and
# modules of the data tools and the station page.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy, python3-matplotlib, python3-xarray")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-netcdf4, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm ${RADAR_DEB_DOC}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Installed with DESTDIR under prefix /usr, so the files outside it (/etc) land where
# they belong and the units name /usr/bin.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")
include(CPack)
