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

# The Depends on shared libraries come from the binaries: dpkg-shlibdeps reads what they need and
# names the packages with their minimum versions, from this machine's packages in a native build
# and from the target's root in a cross build (packaging/cross-shlibdeps.sh, run when cpack packs).
# The preinst creates the group with addgroup, before the package's other dependencies are set up.
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
find_program(QUORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(quorvel_cpack_config ${CMAKE_CURRENT_BINARY_DIR}/CPackDepends.cmake)
if(NOT QUORVEL_DPKG_SHLIBDEPS)
  file(WRITE ${quorvel_cpack_config}
       "message(FATAL_ERROR \"dpkg-shlibdeps (dpkg-dev) is needed for the package's Depends\")\n")
  set(CPACK_PROJECT_CONFIG_FILE ${quorvel_cpack_config})
elseif(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(quorvel_program_files)
  foreach(program IN LISTS quorvel_programs)
    list(APPEND quorvel_program_files "$<TARGET_FILE:${program}>")
  endforeach()
  file(GENERATE OUTPUT ${quorvel_cpack_config} CONTENT "\
execute_process(COMMAND ${quorvel_packaging_dir}/cross-shlibdeps.sh ${QUORVEL_DEB_ARCH} ${CMAKE_SYSROOT}
                        ${quorvel_program_files}
                OUTPUT_VARIABLE shlibs ERROR_VARIABLE errors RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR \"cross-shlibdeps.sh: \${errors}\")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"${CPACK_DEBIAN_PACKAGE_DEPENDS}, \${shlibs}\")
")
  set(CPACK_PROJECT_CONFIG_FILE ${quorvel_cpack_config})
endif()

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${quorvel_packaging_dir}/debian/preinst
                                       ${quorvel_packaging_dir}/debian/postinst
                                       ${quorvel_packaging_dir}/debian/prerm
                                       ${quorvel_packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
