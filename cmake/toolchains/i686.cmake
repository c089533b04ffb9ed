# 32-bit x86: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686.cmake
# (apt-get install g++-i686-linux-gnu). An x86-64 host runs the programs
# itself; linked statically, they need no 32-bit loader or libraries on it.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KEYFOLD_TRIPLE i686-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
