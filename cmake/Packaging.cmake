# The installed layout on a board and the Debian package built from it (scripts/package).
# Programs and documents go below the prefix (/usr in the package); the systemd unit and the
# udev rules go where Debian keeps those of packages.
include(GNUInstallDirs)
# Installing (and so packaging) takes what is built and builds nothing: the package test packs
# the build it runs in, and scripts/package builds the programs first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(QUORVEL_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")
set(QUORVEL_UDEV_RULES_DIR "/lib/udev/rules.d" CACHE PATH "Where the udev rules are installed")
set(quorvel_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

set(quorvel_programs quorvel)
if(TARGET quorvelctl)
  list(APPEND quorvel_programs quorvelctl)
endif()
install(TARGETS ${quorvel_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# What the package holds, to build before packing (scripts/package).
add_custom_target(package_programs DEPENDS ${quorvel_programs})
install(FILES ${quorvel_packaging_dir}/quorvel.service DESTINATION ${QUORVEL_SYSTEMD_UNIT_DIR})
install(FILES ${quorvel_packaging_dir}/60-quorvel.rules DESTINATION ${QUORVEL_UDEV_RULES_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The postinst copies these into /var/lib/quorvel when the operator has not put their own there.
install(FILES ${quorvel_packaging_dir}/examples/.env
              ${quorvel_packaging_dir}/examples/allowed_peripherals.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "quorvel")
set(CPACK_PACKAGE_CONTACT "quorvel developers <quorvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "point-of-sale agent linking USB peripherals to Vemo Core")
set(CPACK_PACKAGE_DESCRIPTION
    "The agent of a point-of-sale box: it enrols the box at the Vemo Core back end, finds the\n\
allowed USB receipt printers, label printers and cash drawers, reports them, and serves\n\
print and drawer commands over AMQP.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A cross toolchain names the Debian architecture it builds for (cmake/toolchains).
if(QUORVEL_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUORVEL_DEB_ARCH})
endif()

# dpkg-shlibdeps names the shared libraries with their versions where it can read the binary;
# a cross build names them here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates")
find_program(QUORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUORVEL_DPKG_SHLIBDEPS AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6 (>= 2.36), libcurl4, libfmt9, libgcc-s1, "
                "librabbitmq4, libssl3, libstdc++6 (>= 12), libusb-1.0-0")
endif()

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${quorvel_packaging_dir}/debian/postinst
                                       ${quorvel_packaging_dir}/debian/prerm
                                       ${quorvel_packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
