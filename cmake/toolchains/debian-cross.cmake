# Shared part of the cross toolchains: Debian's cross compilers for QUORVEL_CROSS_TRIPLET and a
# root holding Debian's -dev packages of that architecture, QUORVEL_SYSROOT (cache variable or
# environment; scripts/cross fills build-<arch>/sysroot from Debian's packages).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUORVEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_CROSS_TRIPLET}-g++)
# GCC notes on every std::map iterator that the ARM calling convention changed in GCC 7.1; it
# concerns mixing objects built by GCC older than 7.1, which nothing here does.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

if(NOT QUORVEL_SYSROOT)
  set(QUORVEL_SYSROOT "$ENV{QUORVEL_SYSROOT}")
endif()
if(NOT QUORVEL_SYSROOT OR NOT IS_DIRECTORY "${QUORVEL_SYSROOT}/usr/lib/${QUORVEL_CROSS_TRIPLET}")
  message(FATAL_ERROR "QUORVEL_SYSROOT='${QUORVEL_SYSROOT}' holds no ${QUORVEL_CROSS_TRIPLET} "
                      "libraries; scripts/cross makes one")
endif()
# try_compile projects read this file again; they see only the variables listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_SYSROOT)

set(CMAKE_SYSROOT "${QUORVEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${QUORVEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, reading only the target's .pc files.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${QUORVEL_SYSROOT}/usr/lib/${QUORVEL_CROSS_TRIPLET}/pkgconfig:${QUORVEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUORVEL_SYSROOT}")

# Test programs run under qemu-user where it is installed, with the root's loader and libraries.
find_program(QUORVEL_QEMU ${QUORVEL_QEMU_NAME})
if(QUORVEL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVEL_QEMU};-L;${QUORVEL_SYSROOT}")
endif()
