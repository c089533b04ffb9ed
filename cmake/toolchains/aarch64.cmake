# 64-bit ARM: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64.cmake
# (apt-get install g++-aarch64-linux-gnu qemu-user).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KEYFOLD_TRIPLE aarch64-linux-gnu)
set(KEYFOLD_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
