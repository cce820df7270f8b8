# SPDX-License-Identifier: BSD-2-Clause
# CMake toolchain file of the AArch64 image (vornaa64.efi): Debian's cross compiler
# (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu) and its binutils. The ordinary build
# runs a build with it in aa64/ of its build directory (VORN_AA64); by hand:
#   cmake -S . -B build-aa64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DVORN_IMAGE_ONLY=ON -DVORN_EFI_FINALIZE=build/tools/efi-finalize \
#         -DVORN_GNU_EFI_ROOT=$(scripts/gnu-efi-arch.sh arm64)
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(vorn_cross aarch64-linux-gnu-)
set(CMAKE_C_COMPILER ${vorn_cross}gcc)
set(CMAKE_CXX_COMPILER ${vorn_cross}g++)
set(CMAKE_ASM_COMPILER ${vorn_cross}gcc)
set(CMAKE_LINKER ${vorn_cross}ld CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${vorn_cross}objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${vorn_cross}objdump CACHE FILEPATH "")
set(CMAKE_AR ${vorn_cross}ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${vorn_cross}ranlib CACHE FILEPATH "")
# The compilers are tried on a static library: the image links nothing of the target's C
# library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
