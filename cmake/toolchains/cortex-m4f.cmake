# Bare-metal build for an ARM Cortex-M4 with its single-precision FPU, with
# Debian's arm-none-eabi toolchain (gcc-arm-none-eabi, libnewlib-arm-none-eabi
# and the C++ headers of libstdc++-arm-none-eabi-dev).  Doubles are computed
# in software, exactly as IEEE 754 prescribes.
#
#   cmake -S . -B build-mcu -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/cortex-m4f.cmake
#   cmake --build build-mcu      # liborb_iot_mcu.a and firmware/orb_iot_firmware.elf
set(ORB_IOT_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16")
include("${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-common.cmake")
