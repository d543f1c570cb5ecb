# What the bare-metal toolchain files share: Debian's arm-none-eabi
# compilers, no operating system, and the core's flags (ORB_IOT_CPU_FLAGS,
# set by the file that includes this one) on every compile and link.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
# No operating system to link test programs against while probing compilers.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_C_FLAGS_INIT "${ORB_IOT_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ORB_IOT_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${ORB_IOT_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ORB_IOT_CPU_FLAGS} -nostartfiles")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
