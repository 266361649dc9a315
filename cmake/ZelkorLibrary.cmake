# The build-time values the engine describes itself with.
include(${CMAKE_CURRENT_LIST_DIR}/ZelkorBuildInfo.cmake)

# The core library that tests, benchmarks and tools link: every module, internal symbols visible.
add_library(orvel_zelkor_core INTERFACE)
target_link_libraries(orvel_zelkor_core INTERFACE
  zk_engine zk_frontend zk_search zk_ops zk_encoder zk_runtime zk_model zk_tools)

# The shared library: every module object (load-time registration included), exporting only the
# orvel_zelkor_ functions through the version script.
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
