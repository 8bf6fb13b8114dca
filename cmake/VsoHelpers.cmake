# vso_add_tests(<dir> LIBS <libs...>)
# Every test_*.cpp in <dir> becomes one GoogleTest executable registered with CTest.
function(vso_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
      VSO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VSO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Logs of tests stay in the build tree, never in the user's or the system's folders:
    # every test runs under env with these settings.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "/usr/bin/env;VSO_SYSTEM_LOG_DIR=${CMAKE_BINARY_DIR}/test-logs;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-home/data")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endforeach()
endfunction()

# vso_add_benches(<dir> LIBS <libs...>): every bench_*.cpp in <dir> becomes a Google Benchmark program.
function(vso_add_benches dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/bench_*.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  endforeach()
endfunction()
