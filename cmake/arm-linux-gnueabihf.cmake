# Cross-builds for 32-bit ARM with hardware floating point (Debian armhf) with
# Debian's cross compiler (crossbuild-essential-armhf); ctest runs the programs
# through qemu-arm:
#   cmake --preset armhf
set(ZUVO_CROSS_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
