# Cross toolchain for the process image: big-endian ARM926EJ-S (BE32), freestanding.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(VRD_CPU_FLAGS "-mbig-endian -mcpu=arm926ej-s -mfloat-abi=soft -mthumb-interwork")
set(CMAKE_C_FLAGS_INIT "${VRD_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${VRD_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${VRD_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-mbig-endian -nostdlib -nostartfiles")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
