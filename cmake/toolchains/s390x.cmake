# IBM Z, big-endian: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x.cmake
# (apt-get install g++-s390x-linux-gnu qemu-user).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KEYFOLD_TRIPLE s390x-linux-gnu)
set(KEYFOLD_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
