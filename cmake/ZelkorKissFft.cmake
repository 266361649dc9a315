# KISS FFT (float build) for the front end: the target zk_kissfft.
#
# It is compiled here, from Debian's source package (scripts/setup unpacks it), under this project's
# floating-point rules. Debian's binary packages are built with -O3 -ffast-math, and on arm64 the
# compiler then also fuses multiplies and adds (the arm64 library holds some 250 fused
# instructions, the x86-64 one none): the two packages' transforms differ in the last bits on most
# bins, and so then does every feature row and everything after it. Compiled here, both
# architectures compute the same bits.
set(ZELKOR_KISSFFT_SOURCE_DIR "${CMAKE_SOURCE_DIR}/.deps/kissfft" CACHE PATH
    "KISS FFT sources: Debian's source package, unpacked by scripts/setup")

if(EXISTS "${ZELKOR_KISSFFT_SOURCE_DIR}/kiss_fftr.c")
  add_library(zk_kissfft STATIC ${ZELKOR_KISSFFT_SOURCE_DIR}/kiss_fft.c ${ZELKOR_KISSFFT_SOURCE_DIR}/kiss_fftr.c)
  target_include_directories(zk_kissfft SYSTEM PUBLIC ${ZELKOR_KISSFFT_SOURCE_DIR})
  target_compile_definitions(zk_kissfft PUBLIC kiss_fft_scalar=float)
  target_compile_options(zk_kissfft PRIVATE -w)  # not our code
  target_link_libraries(zk_kissfft PRIVATE m)
  message(STATUS "KISS FFT from ${ZELKOR_KISSFFT_SOURCE_DIR}")
else()
  message(WARNING "No KISS FFT sources in ${ZELKOR_KISSFFT_SOURCE_DIR} (scripts/setup unpacks them there): "
                  "using Debian's kissfft-float library, whose results differ between architectures in "
                  "the last bits.")
  pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
  add_library(zk_kissfft INTERFACE)
  target_link_libraries(zk_kissfft INTERFACE PkgConfig::KISSFFT)
endif()
