# Cross-builds for 64-bit ARM (Debian arm64) with Debian's cross compiler
# (crossbuild-essential-arm64); ctest runs the programs through qemu-aarch64:
#   cmake --preset arm64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZUVO_CROSS_TRIPLET aarch64-linux-gnu)
set(ZUVO_CROSS_ARCH arm64)
set(ZUVO_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
