# Install rules, the Debian package (CPack DEB) and the package test.
#
# The program is a system tool: it goes to <prefix>/sbin and its configuration to /etc whatever
# the prefix (`make install` and the package use /usr). tools/ is for tests and the demo and is
# never installed.

include(GNUInstallDirs)

set(KS_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(KS_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "where the systemd service and timer go")
set(KS_PACKAGE_MAINTAINER "kestrelhub <support@kestrelhub.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

install(TARGETS kestrel-scrubber RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Debian wants manual pages compressed, without a time stamp in the gzip header.
find_program(KS_GZIP gzip REQUIRED)
set(KS_MAN_GZ ${CMAKE_BINARY_DIR}/kestrel-scrubber.8.gz)
add_custom_command(
  OUTPUT ${KS_MAN_GZ}
  COMMAND ${KS_GZIP} -9 -n -c ${KS_PACKAGING_DIR}/kestrel-scrubber.8 > ${KS_MAN_GZ}
  DEPENDS ${KS_PACKAGING_DIR}/kestrel-scrubber.8
  VERBATIM)
add_custom_target(kestrel-scrubber-man ALL DEPENDS ${KS_MAN_GZ})
install(FILES ${KS_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# cron.d ignores a file whose name has a dot in it; logrotate one that others can write.
install(FILES ${KS_PACKAGING_DIR}/kestrel-scrubber.cron
        DESTINATION /etc/cron.d RENAME kestrel-scrubber
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${KS_PACKAGING_DIR}/kestrel-scrubber.logrotate
        DESTINATION /etc/logrotate.d RENAME kestrel-scrubber
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${KS_PACKAGING_DIR}/kestrel-scrubber.default
        DESTINATION /etc/default RENAME kestrel-scrubber
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${KS_PACKAGING_DIR}/kestrel-scrubber.service ${KS_PACKAGING_DIR}/kestrel-scrubber.timer
        DESTINATION ${KS_SYSTEMD_UNIT_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${KS_PACKAGING_DIR}/kestrel-scrubber.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestrel-scrubber
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The Debian package. The units live under /lib (the vendor's place) and are edited through
# drop-ins, so only the files under /etc are conffiles.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kestrel-scrubber")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${KS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "removes the SC PHP malware family from a web-hosting server")
# CPack puts the summary on the first line; this is the extended description below it.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "kestrel-scrubber finds the SC family's processes, shared-memory segments, files and\n"
       "auto_prepend_file lines on a server that runs the kestrelhub security suite and moves\n"
       "them into a restorable quarantine. It runs as root from cron or a systemd timer; both\n"
       "schedules are shipped disabled.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# logrotate rotates the log (its postrotate runs the program itself); the schedules need one of
# cron or systemd, which the host has.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cron")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KS_PACKAGING_DIR}/debian/conffiles ${KS_PACKAGING_DIR}/debian/postinst
    ${KS_PACKAGING_DIR}/debian/prerm ${KS_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package test builds its own Release package, installs it on this machine and removes it
# again; it needs root and dpkg.
if(KS_TESTS)
  add_test(NAME package
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/package_test.sh ${CMAKE_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/package)
  # The longest test (it builds the package): started first, it runs beside the others instead
  # of alone at the end of a fresh tree's first run.
  set_tests_properties(package PROPERTIES TIMEOUT 1500 SKIP_RETURN_CODE 77 COST 1000)
endif()
