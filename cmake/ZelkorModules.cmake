# One library per source folder. A folder without sources yet is an interface
# library, so dependants can name it before its code lands.
set(ZELKOR_MODULES "")

# zelkor_module(<name> [DIRS <folder>...] [DEPS <target>...]) makes zk_<name> from the folders
# (default: the folder <name>).
function(zelkor_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS" ${ARGN})
  if(NOT M_DIRS)
    set(M_DIRS ${name})
  endif()
  set(target zk_${name})
  set(sources "")
  foreach(dir ${M_DIRS})
    file(GLOB found CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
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
