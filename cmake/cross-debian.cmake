# What the two ARM toolchain files share: Debian's cross g++ for the
# architecture ZUVO_CROSS_ARCH names (its facts are in architectures.cmake),
# the target's libraries where Debian's multiarch packages
# (libgtest-dev:arm64, ...) put them, and the user-mode emulator that lets
# ctest and gtest_discover_tests run the built programs on this machine.
# Nothing is registered with binfmt_misc.
include(${CMAKE_CURRENT_LIST_DIR}/architectures.cmake)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZUVO_ARCH_${ZUVO_CROSS_ARCH}_PROCESSOR})
set(ZUVO_CROSS_TRIPLET ${ZUVO_ARCH_${ZUVO_CROSS_ARCH}_TRIPLET})
set(ZUVO_CROSS_QEMU ${ZUVO_ARCH_${ZUVO_CROSS_ARCH}_QEMU_USER})
set(CMAKE_CXX_COMPILER ${ZUVO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZUVO_CROSS_TRIPLET})

set(ZUVO_CROSS_ROOT /usr/${ZUVO_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${ZUVO_CROSS_ROOT})
# Programs (the emulator, valgrind, git) are this machine's; libraries and
# headers the target's, from the cross root or the multiarch folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(ZUVO_CROSS_EMULATOR ${ZUVO_CROSS_QEMU})
if(NOT ZUVO_CROSS_EMULATOR)
  message(FATAL_ERROR "${ZUVO_CROSS_QEMU} not found: the tests run through it (Debian package qemu-user)")
endif()

# The emulated loader and the C library must come from one glibc build: they
# share private state, and a mixed pair hangs in fork. The cross toolchain's
# loader searches the multiarch folders too, so once the target's own runtime
# is installed (libc6:arm64, which the package build needs) the programs run
# on that runtime, loader and all, as on a Debian station of that
# architecture; without it, on the cross toolchain's copy.
if(EXISTS /lib/${ZUVO_CROSS_TRIPLET}/libc.so.6)
  if(NOT EXISTS /usr/lib/${ZUVO_CROSS_TRIPLET}/libstdc++.so.6)
    message(FATAL_ERROR "libc6:${ZUVO_CROSS_ARCH} is installed but not libstdc++6:${ZUVO_CROSS_ARCH}: "
                        "install it (apt-get install libstdc++6:${ZUVO_CROSS_ARCH})")
  endif()
  set(ZUVO_CROSS_RUNTIME /)
else()
  set(ZUVO_CROSS_RUNTIME ${ZUVO_CROSS_ROOT})
endif()
# -L / too: Debian's qemu otherwise looks under /etc/qemu-binfmt first.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUVO_CROSS_EMULATOR} -L ${ZUVO_CROSS_RUNTIME})
