# Shared helpers for the module CMakeLists files.

# Warnings as errors for our own code only; third-party sources use their own flags.
function(pellix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  # In a unity build GCC takes the included sources for a header and so reports their own types in
  # anonymous namespaces as escaping it.
  target_compile_options(${target} PRIVATE
    $<$<AND:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)
endfunction()

# pellix_module(<name> [DEPS ...]) builds the library pellix_<name> from <name>/src.
function(pellix_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(pellix_${name} STATIC ${sources})
  # Headers are included as "pellix/<module>/<file>.h": a link in the build tree points at src/.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/include/pellix)
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/include/pellix/${name} SYMBOLIC)
  target_include_directories(pellix_${name} PUBLIC ${CMAKE_BINARY_DIR}/include)
  target_link_libraries(pellix_${name} PUBLIC ${ARG_DEPS})
  pellix_warnings(pellix_${name})
endfunction()

# pellix_tests(<name> [FILTER <gtest filter>] [DEPS ...]) builds every tests/*.cpp of a module into one
# test binary, with the shared test support (pellix_testing); FILTER limits the cases registered one by
# one (the rest are registered by hand).
function(pellix_tests name)
  cmake_parse_arguments(ARG "" "FILTER" "DEPS" ${ARGN})
  set(filter)
  if(ARG_FILTER)
    set(filter TEST_FILTER ${ARG_FILTER})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(pellix_${name}_tests ${sources})
  target_link_libraries(pellix_${name}_tests PRIVATE pellix_${name} pellix_testing ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  pellix_warnings(pellix_${name}_tests)
  gtest_discover_tests(pellix_${name}_tests DISCOVERY_TIMEOUT 60 ${filter}
    PROPERTIES ENVIRONMENT "PELLIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# g++ 12 at -O3 reports an overlapping copy inside `"text" + std::string` that cannot happen (GCC bug
# 105329, fixed in 13) and so fails Release builds under -Werror. The test targets named, whose cases
# build strings that way, go without -Wrestrict with that compiler, whole and in every build type: an
# option on single files keeps those files out of the unity batches and so batches the rest otherwise,
# and the batches of one build type would then never be compiled where the others are.
function(pellix_without_false_restrict)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endforeach()
  endif()
endfunction()
