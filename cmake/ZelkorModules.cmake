# One library per source folder. A folder without sources yet is an interface
# library, so dependants can name it before its code lands.
set(ZELKOR_MODULES "")

function(zelkor_module dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" name "${dir}")
  set(target zk_${name})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    set(ZELKOR_MODULES ${ZELKOR_MODULES} ${target} PARENT_SCOPE)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()
