# Build-time values of the version and build-information texts, taken when the build is configured
# and written into a generated header of the engine module.
set(ZELKOR_BUILD_VALUE_MAX 80)  # ten values of at most 80 bytes keep the text far below its 1024-byte limit

# Sets <var> to <value> cut to ZELKOR_BUILD_VALUE_MAX bytes, control characters dropped, escaped for a
# C string literal.
function(zelkor_build_value var value)
  string(REGEX REPLACE "[\r\n\t]" " " value "${value}")
  string(LENGTH "${value}" length)
  if(length GREATER ZELKOR_BUILD_VALUE_MAX)
    string(SUBSTRING "${value}" 0 ${ZELKOR_BUILD_VALUE_MAX} value)
  endif()
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

# Sets <var> to the output of a read-only git query in the source tree, or "unknown".
function(zelkor_git_value var)
  set(result "unknown")
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN}
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0 AND NOT output STREQUAL "")
      set(result "${output}")
    endif()
  endif()
  set(${var} "${result}" PARENT_SCOPE)
endfunction()

find_package(Git QUIET)
zelkor_git_value(git_branch rev-parse --abbrev-ref HEAD)
zelkor_git_value(git_commit rev-parse --short=7 HEAD)
zelkor_git_value(git_date log -1 --format=%cd "--date=format:%Y-%m-%d %H:%M:%S %z")
string(TIMESTAMP build_timestamp "%Y-%m-%d %H:%M:%S")

set(build_type "${CMAKE_BUILD_TYPE}")
if(build_type STREQUAL "")
  set(build_type "unknown")
endif()

zelkor_build_value(ZELKOR_BUILD_TYPE "${build_type}")
zelkor_build_value(ZELKOR_BUILD_TIMESTAMP "${build_timestamp}")
zelkor_build_value(ZELKOR_BUILD_COMPILER "${CMAKE_CXX_COMPILER_ID}")
zelkor_build_value(ZELKOR_BUILD_COMPILER_VERSION "${CMAKE_CXX_COMPILER_VERSION}")
zelkor_build_value(ZELKOR_BUILD_SYSTEM "${CMAKE_SYSTEM_NAME}")
zelkor_build_value(ZELKOR_BUILD_SYSTEM_VERSION "${CMAKE_SYSTEM_VERSION}")
zelkor_build_value(ZELKOR_BUILD_PROCESSOR "${CMAKE_SYSTEM_PROCESSOR}")
zelkor_build_value(ZELKOR_BUILD_BRANCH "${git_branch}")
zelkor_build_value(ZELKOR_BUILD_COMMIT "${git_commit}")
zelkor_build_value(ZELKOR_BUILD_COMMIT_DATE "${git_date}")

set(ZELKOR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in ${ZELKOR_GENERATED_DIR}/engine/build_info.h @ONLY)
target_include_directories(zk_engine PUBLIC ${ZELKOR_GENERATED_DIR})
