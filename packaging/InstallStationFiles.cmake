# The station's system files, written at install time with the paths of the prefix the
# install goes to: "cmake --install build" (prefix /usr/local unless --prefix says
# otherwise) and the Debian package (prefix /usr) each get units whose ExecStart= names
# the program they install. Run by the install step with RADAR_SOURCE_DIR and
# RADAR_BINARY_DIR set; every file goes through file(INSTALL), so it is in the install
# manifest and in the package.
#
# Where they go, for prefix P:
#   P/lib/systemd/system/radar-acq.service, radar-acq-page.service
#   P/lib/sysusers.d/radar-acq.conf, P/lib/tmpfiles.d/radar-acq.conf
#   /etc/default/radar-acq and /etc/radar-acq/ when P is /usr, else P/etc/...

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(RADAR_SYSCONFDIR "/etc")
else()
  set(RADAR_SYSCONFDIR "${prefix}/etc")
endif()
set(RADAR_BINDIR "${prefix}/bin")
set(RADAR_DATADIR "${prefix}/share/radar-acq")
set(RADAR_DOCDIR "${prefix}/share/doc/radar-acq")
set(RADAR_DEFAULT_FILE "${RADAR_SYSCONFDIR}/default/radar-acq")

# The configured copies, one directory per prefix (an install to another prefix does not
# overwrite them).
string(MD5 key "${prefix}")
set(work "${RADAR_BINARY_DIR}/station-files/${key}")
file(MAKE_DIRECTORY "${work}/default" "${work}/etc/radar-acq")
foreach(unit radar-acq.service radar-acq-page.service)
  configure_file("${RADAR_SOURCE_DIR}/packaging/${unit}.in" "${work}/${unit}" @ONLY)
endforeach()
configure_file("${RADAR_SOURCE_DIR}/packaging/radar-acq.default.in" "${work}/default/radar-acq" @ONLY)
configure_file("${RADAR_SOURCE_DIR}/packaging/radar-acq.sysusers" "${work}/sysusers.conf" COPYONLY)
configure_file("${RADAR_SOURCE_DIR}/packaging/radar-acq.tmpfiles" "${work}/tmpfiles.conf" COPYONLY)

file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE
     FILES "${work}/radar-acq.service" "${work}/radar-acq-page.service")
file(INSTALL DESTINATION "${prefix}/lib/sysusers.d" TYPE FILE
     RENAME radar-acq.conf FILES "${work}/sysusers.conf")
file(INSTALL DESTINATION "${prefix}/lib/tmpfiles.d" TYPE FILE
     RENAME radar-acq.conf FILES "${work}/tmpfiles.conf")
# The options file is the station's own once installed: an existing one is kept.
if(EXISTS "$ENV{DESTDIR}${RADAR_DEFAULT_FILE}")
  message(STATUS "Kept: $ENV{DESTDIR}${RADAR_DEFAULT_FILE}")
else()
  file(INSTALL DESTINATION "${RADAR_SYSCONFDIR}/default" TYPE FILE FILES "${work}/default/radar-acq")
endif()
# The place of the experiment file (empty: the operator copies one of the examples).
file(INSTALL DESTINATION "${RADAR_SYSCONFDIR}" TYPE DIRECTORY FILES "${work}/etc/radar-acq")
