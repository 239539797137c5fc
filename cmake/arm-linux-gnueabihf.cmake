# Cross-builds for 32-bit ARM with hardware floating point (Debian armhf) with
# Debian's cross compiler (crossbuild-essential-armhf); ctest runs the programs
# through qemu-arm:
#   cmake --preset armhf
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZUVO_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZUVO_CROSS_ARCH armhf)
set(ZUVO_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
