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
# (find_package(orvel_zelkor) gives the target orvel_zelkor::orvel_zelkor and orvel_zelkor_DATADIR,
# the folder of the model files; pkg-config's variable pkgdatadir names it too).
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
# The model files a host names at creation, and the keyword-line tool with the phoneme code it
# loads from ../model/ of its own folder (whose token table is the shared one, by a link).
set(ZELKOR_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/orvel_zelkor)
install(FILES ${CMAKE_SOURCE_DIR}/model/tokens.txt ${CMAKE_SOURCE_DIR}/model/keywords.txt
  DESTINATION ${ZELKOR_INSTALL_DATADIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/zelkor-keyword DESTINATION ${ZELKOR_INSTALL_DATADIR}/tools)
install(FILES ${CMAKE_SOURCE_DIR}/model/phonemes.py ${CMAKE_SOURCE_DIR}/model/token_table.py
  ${CMAKE_SOURCE_DIR}/model/keyword_line.py ${CMAKE_SOURCE_DIR}/model/spellings.py
  DESTINATION ${ZELKOR_INSTALL_DATADIR}/model)
file(RELATIVE_PATH _zk_bin_to_data ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${ZELKOR_INSTALL_DATADIR})
string(CONFIGURE [[
  set(data "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@ZELKOR_INSTALL_DATADIR@")
  set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@")
  file(MAKE_DIRECTORY "${bin}")
  file(CREATE_LINK ../tokens.txt "${data}/model/tokens.txt" SYMBOLIC)
  file(CREATE_LINK @_zk_bin_to_data@/tools/zelkor-keyword "${bin}/zelkor-keyword" SYMBOLIC)
  message(STATUS "Installing: ${bin}/zelkor-keyword (a link)")]] _zk_link_code @ONLY)
install(CODE "${_zk_link_code}")
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/orvel_zelkorConfig.cmake.in
  ${CMAKE_BINARY_DIR}/orvel_zelkorConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvel_zelkor
  PATH_VARS ZELKOR_INSTALL_DATADIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/orvel_zelkorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/orvel_zelkorConfig.cmake ${CMAKE_BINARY_DIR}/orvel_zelkorConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvel_zelkor)
# The pkg-config file finds the prefix from its own place, so an installed tree can be moved.
string(REGEX REPLACE "[^/]+" ".." _zk_pc_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(ZELKOR_PC_PREFIX "\${pcfiledir}/${_zk_pc_up}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/orvel_zelkor.pc.in ${CMAKE_BINARY_DIR}/orvel_zelkor.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orvel_zelkor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
