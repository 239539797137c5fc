# Every architecture the tree builds and tests for, and its facts, in one
# table: the cross toolchain files, the vm tier's guests, the package builds,
# the fault campaign's seed ranges and scripts/run-tests all read it.
# Adding one: docs/tests.md, "Adding an architecture".
#
# Columns: Debian's name, the GNU triplet (the cross compiler's prefix), CMake's
# CMAKE_SYSTEM_PROCESSOR, the qemu-user emulator its tests run under on another
# machine, the Debian metapackage of its vm guest's kernel, and the first seed
# of the fault campaign on its emulated build ("-" where there is none). An
# architecture with a toolchain file (cmake/<triplet>.cmake) and a preset of its
# Debian name is cross-built and tested through its emulator; each emulated
# build draws 800 seeds of its own from its first one.
#
# scripts/run-tests reads the Debian names and triplets from these lines, so
# each architecture stays on one line of its own.
set(ZUVO_ARCHITECTURES "")
macro(zuvo_architecture debian triplet processor qemu_user guest_kernel first_seed)
  list(APPEND ZUVO_ARCHITECTURES ${debian})
  set(ZUVO_ARCH_${debian}_TRIPLET ${triplet})
  set(ZUVO_ARCH_${debian}_PROCESSOR ${processor})
  set(ZUVO_ARCH_${debian}_QEMU_USER ${qemu_user})
  set(ZUVO_ARCH_${debian}_GUEST_KERNEL ${guest_kernel})
  set(ZUVO_ARCH_${debian}_FIRST_SEED ${first_seed})
endmacro()

#                 Debian triplet              processor qemu-user   guest kernel      first seed
zuvo_architecture(amd64 x86_64-linux-gnu      x86_64    qemu-x86_64 linux-image-amd64 -)
zuvo_architecture(arm64 aarch64-linux-gnu     aarch64   qemu-aarch64 linux-image-arm64 2701)
zuvo_architecture(armhf arm-linux-gnueabihf   arm       qemu-arm    linux-image-armmp 3501)

# The emulated builds' seed count (about 100 s on 2 cores under qemu-user).
set(ZUVO_EMULATED_SEEDS 800)

# The Debian name of the architecture whose CMAKE_SYSTEM_PROCESSOR is given,
# or "" for one not in the table.
function(zuvo_architecture_of processor result)
  set(found "")
  foreach(arch IN LISTS ZUVO_ARCHITECTURES)
    if(ZUVO_ARCH_${arch}_PROCESSOR STREQUAL processor)
      set(found ${arch})
    endif()
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()
