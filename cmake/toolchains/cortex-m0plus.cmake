# Bare-metal build for an ARM Cortex-M0+ (ARMv6-M, no FPU), with Debian's
# arm-none-eabi toolchain (gcc-arm-none-eabi, libnewlib-arm-none-eabi and the
# C++ headers of libstdc++-arm-none-eabi-dev).  Floats and doubles are both
# computed in software, exactly as IEEE 754 prescribes.
#
#   cmake -S . -B build-m0 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/cortex-m0plus.cmake
#   cmake --build build-m0       # liborb_iot_mcu.a and firmware/orb_iot_firmware.elf
#
# The images run on QEMU's mps2-an386 board like those of the Cortex-M4F
# build: a Cortex-M4 executes ARMv6-M code unchanged, and the start-up code
# makes unaligned accesses fault there as they do on the M0+.
set(ORB_IOT_CPU_FLAGS "-mcpu=cortex-m0plus -mthumb -mfloat-abi=soft")
include("${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-common.cmake")
