# 32-bit ARM with hardware floating point: cmake
# -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
# (apt-get install g++-arm-linux-gnueabihf qemu-user).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KEYFOLD_TRIPLE arm-linux-gnueabihf)
set(KEYFOLD_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
