# Bare-metal build for an ARM Cortex-M4 with its single-precision FPU, with
# Debian's arm-none-eabi toolchain (gcc-arm-none-eabi, libnewlib-arm-none-eabi
# and the C++ headers of libstdc++-arm-none-eabi-dev).  Doubles are computed
# in software, exactly as IEEE 754 prescribes.
#
#   cmake -S . -B build-mcu -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/cortex-m4f.cmake
#   cmake --build build-mcu      # liborb_iot_mcu.a and firmware/orb_iot_firmware.elf
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
# No operating system to link test programs against while probing compilers.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(ORB_IOT_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16")
set(CMAKE_C_FLAGS_INIT "${ORB_IOT_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ORB_IOT_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${ORB_IOT_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ORB_IOT_CPU_FLAGS} -nostartfiles")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
