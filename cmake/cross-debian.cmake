# What the two ARM toolchain files share: Debian's cross g++ for
# ZUVO_CROSS_TRIPLET, the target's libraries where Debian's multiarch packages
# (libgtest-dev:arm64, ...) put them, and the user-mode emulator that lets
# ctest and gtest_discover_tests run the built programs on this machine. The
# emulator finds the target's loader and C++ runtime under the cross
# toolchain's own root (-L); nothing is registered with binfmt_misc.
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
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUVO_CROSS_EMULATOR} -L ${ZUVO_CROSS_ROOT})
