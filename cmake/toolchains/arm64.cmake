# 64-bit ARM (Debian arm64).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake \
#         -DQUORVEL_SYSROOT=<root with the arm64 -dev packages>      (scripts/cross arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORVEL_CROSS_TRIPLET aarch64-linux-gnu)
set(QUORVEL_DEB_ARCH arm64)
set(QUORVEL_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
