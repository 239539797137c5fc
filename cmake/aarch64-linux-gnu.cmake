# Cross-builds for 64-bit ARM (Debian arm64) with Debian's cross compiler
# (crossbuild-essential-arm64); ctest runs the programs through qemu-aarch64:
#   cmake --preset arm64
set(ZUVO_CROSS_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
