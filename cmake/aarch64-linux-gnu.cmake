# Cross build for 64-bit Arm Linux with Debian's aarch64-linux-gnu toolchain and the arm64
# multiarch development packages (scripts/setup --arm64 installs both). The build's generators are
# Python scripts and run on the building machine; the test programs run under qemu-aarch64.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Target programs (test discovery, CTest, the test drivers) run through the emulator. They load the
# multiarch loader, C library and libstdc++ (libc6:arm64, libstdc++6:arm64), never the cross
# toolchain's copies under /usr/aarch64-linux-gnu: those lag behind the multiarch release, and a
# loader of one release with the C library of another hangs in the first pthread_create.
find_program(ZELKOR_QEMU_AARCH64 qemu-aarch64)
if(ZELKOR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELKOR_QEMU_AARCH64} -L /)
endif()

# Libraries and CMake packages come from the arm64 multiarch folders (/usr/lib/aarch64-linux-gnu,
# through CMAKE_LIBRARY_ARCHITECTURE); programs (python3, the generators) are the building machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config's cross wrapper (pkgconf:arm64) reads the arm64 .pc files only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the arm64 packages")
