# Shared by the toolchain files beside it: a Linux target built with Debian's
# cross compiler for KEYFOLD_TRIPLE (g++-<triple> from the package
# g++-<triple>, libraries under /usr/<triple>), its programs run by
# qemu-user when KEYFOLD_QEMU names one. The emulator is handed the target's
# libraries with -L, so nothing is registered with the host's kernel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KEYFOLD_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KEYFOLD_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${KEYFOLD_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(KEYFOLD_QEMU)
  find_program(KEYFOLD_QEMU_PATH ${KEYFOLD_QEMU} REQUIRED)
  # In the cache, so that scripts can run the build's programs the same way.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KEYFOLD_QEMU_PATH};-L;/usr/${KEYFOLD_TRIPLE}"
      CACHE STRING "Runs the target's programs here")
endif()
