# Shared build rules.
#
# sorv_sim_library(name dir...): a static library of the machine, built from every .cpp in the
#   listed folders. The machine is host code: exceptions and the standard library are allowed.
# sorv_driver_library(name dir...): a static library of driver code. Kernel rules: no exceptions,
#   no RTTI, warnings are errors. Drivers see only the platform headers in sim/include and the
#   project's shared include/ folder.

set(SORV_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers -Wno-multichar)
# gcc 12 at -O3 reports copies inside the standard library (std::string, std::copy) as overlapping
# or out of bounds (known false positives of its flow analysis); they stay warnings rather than
# stopping a Release build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  list(APPEND SORV_WARNINGS -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow
       -Wno-error=stringop-overread)
endif()

function(_sorv_collect out)
  set(srcs)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

function(sorv_sim_library name)
  _sorv_collect(srcs ${ARGN})
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${name}_empty.cpp)
    file(WRITE ${stub} "// ${name}: nothing built yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/sim/include ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${SORV_WARNINGS})
  target_compile_definitions(${name} PUBLIC NOMINMAX)
  find_package(Threads REQUIRED)
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

function(sorv_driver_library name)
  _sorv_collect(srcs ${ARGN})
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${name}_empty.cpp)
    file(WRITE ${stub} "// ${name}: nothing built yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/sim/include ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${SORV_WARNINGS} -fno-exceptions -fno-rtti)
endfunction()

# sorv_test(name dir... LIBS lib...): one GoogleTest executable from every .cpp in the folders.
function(sorv_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  _sorv_collect(srcs ${T_UNPARSED_ARGUMENTS})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/sim/include ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${SORV_WARNINGS})
  # Tests that read files of the tree find them here, whatever form __FILE__ takes in this build.
  target_compile_definitions(${name} PRIVATE SORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 300)
endfunction()

# Copies a list the compiler reads (a coverage ignore list or allowlist) into the build folder under
# a name that carries its digest, and sets <out> to the copy's path. The path is on every command
# line that reads the list, so an edit of the list changes those command lines: the build redoes
# them and a compiler cache cannot hand back objects made with the old list (a digest passed as a
# definition would not do: a cache that hashes the preprocessed source ignores unused definitions).
function(sorv_digest_named_copy list out)
  file(MD5 ${list} digest)
  get_filename_component(name ${list} NAME_WE)
  get_filename_component(ext ${list} EXT)
  set(copy ${CMAKE_BINARY_DIR}/lists/${name}-${digest}${ext})
  configure_file(${list} ${copy} COPYONLY) # also re-runs the configure step when the list changes
  set(${out} ${copy} PARENT_SCOPE)
endfunction()
