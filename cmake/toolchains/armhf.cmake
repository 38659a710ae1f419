# 32-bit ARM, hard float (Debian armhf): the board.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake \
#         -DQUORVEL_SYSROOT=<root with the armhf -dev packages>      (scripts/cross armhf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUORVEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(QUORVEL_DEB_ARCH armhf)
set(QUORVEL_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
