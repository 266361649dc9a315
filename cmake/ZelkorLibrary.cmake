# The build-time values the engine describes itself with.
include(${CMAKE_CURRENT_LIST_DIR}/ZelkorBuildInfo.cmake)

# The core library that tests, benchmarks and tools link: every module, internal symbols visible.
add_library(orvel_zelkor_core INTERFACE)
target_link_libraries(orvel_zelkor_core INTERFACE
  zk_engine zk_frontend zk_search zk_ops zk_encoder zk_runtime zk_model zk_tools)

# The shared library: every module object, exporting only the orvel_zelkor_ functions through the
# version script. Its own object is empty, so the modules are linked whole for the exports to be found;
# the load-time kernel registration needs no such help (the engine references it, and its table every
# kernel).
add_library(orvel_zelkor SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.c)
set(whole "")
foreach(m ${ZELKOR_MODULES})
  list(APPEND whole $<TARGET_FILE:${m}>)
  add_dependencies(orvel_zelkor ${m})
endforeach()
if(whole)
  target_link_libraries(orvel_zelkor PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
endif()
target_link_libraries(orvel_zelkor PRIVATE orvel_zelkor_core)
target_link_options(orvel_zelkor PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/orvel_zelkor.map -Wl,--no-undefined)
set_target_properties(orvel_zelkor PROPERTIES OUTPUT_NAME orvel_zelkor
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/orvel_zelkor.map)

# Installation: the shared library, the public header, a pkg-config file and a CMake package
# (find_package(orvel_zelkor) gives the target orvel_zelkor::orvel_zelkor).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set_target_properties(orvel_zelkor PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  PUBLIC_HEADER ${CMAKE_SOURCE_DIR}/include/orvel_zelkor.h)
target_include_directories(orvel_zelkor INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS orvel_zelkor EXPORT orvel_zelkorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT orvel_zelkorTargets NAMESPACE orvel_zelkor::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvel_zelkor)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/orvel_zelkorConfig.cmake.in
  ${CMAKE_BINARY_DIR}/orvel_zelkorConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvel_zelkor)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/orvel_zelkorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/orvel_zelkorConfig.cmake ${CMAKE_BINARY_DIR}/orvel_zelkorConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvel_zelkor)
# The pkg-config file finds the prefix from its own place, so an installed tree can be moved.
string(REGEX REPLACE "[^/]+" ".." _zk_pc_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(ZELKOR_PC_PREFIX "\${pcfiledir}/${_zk_pc_up}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/orvel_zelkor.pc.in ${CMAKE_BINARY_DIR}/orvel_zelkor.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orvel_zelkor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
