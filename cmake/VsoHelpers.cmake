# The test programs share a precompiled header of the test framework and the
# standard library: parsing those headers was most of a small test's build.
# Programs on Qt build position-independent code with Qt's macros, so they
# share a second one that holds Qt's core headers too. -Winvalid-pch makes a
# header that a program cannot use show up as a warning instead of slowness.
function(vso_test_pch_target name with_qt)
  if(TARGET ${name})
    return()
  endif()
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/pch_main.cpp)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
  set(headers <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <chrono> <cstdint> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
    <string> <thread> <vector>)
  if(with_qt)
    # Qt's core only: a module's macro (QT_XML_LIB) that a program lacks would
    # make the header unusable for it.
    target_link_libraries(${name} PRIVATE Qt6::Core)
    list(APPEND headers <QByteArray> <QString> <QStringList> <QList> <QMap> <QVariant>)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
  target_compile_options(${name} PRIVATE ${VSO_TEST_COMPILE_OPTIONS})
  set_target_properties(${name} PROPERTIES AUTOMOC OFF)
endfunction()

# The longer tests' seconds in a sanitizer run on 2 cores (tests/test_costs.txt).
# CTest starts the costliest first, so that no long test starts last and runs on
# alone while the other cores wait; a test not listed counts as quick. A third
# column splits a long program into that many CTest tests (see vso_add_tests);
# its seconds are then those of its longest shard.
# The file decides which tests there are: a change to it configures again.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/test_costs.txt)
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/test_costs.txt vso_test_costs REGEX "^[A-Za-z0-9_]+ +[0-9.]+( +[0-9]+)?$")
foreach(entry IN LISTS vso_test_costs)
  string(REGEX REPLACE " +" ";" entry "${entry}")
  list(GET entry 0 test)
  list(GET entry 1 seconds)
  set(VSO_TEST_COST_${test} ${seconds})
  list(LENGTH entry columns)
  if(columns GREATER 2)
    list(GET entry 2 shards)
    set(VSO_TEST_SHARDS_${test} ${shards})
  endif()
endforeach()

# vso_add_tests(<dir> [QT] LIBS <libs...>)
# Every test_*.cpp in <dir> becomes one GoogleTest executable registered with
# CTest. QT: the libraries link Qt (and the programs may need moc).
function(vso_add_tests dir)
  cmake_parse_arguments(ARG "QT" "" "LIBS" ${ARGN})
  if(ARG_QT)
    set(pch vso_test_pch_qt)
  else()
    set(pch vso_test_pch)
  endif()
  vso_test_pch_target(${pch} ${ARG_QT})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(${name} REUSE_FROM ${pch})
    target_compile_options(${name} PRIVATE -Winvalid-pch ${VSO_TEST_COMPILE_OPTIONS})
    # moc only where a test declares a Qt object: otherwise each program gets an
    # empty moc unit that still loads the whole precompiled header (seconds apiece).
    file(READ ${src} text)
    if(NOT ARG_QT OR NOT text MATCHES "Q_OBJECT|Q_GADGET|Q_NAMESPACE|\\.moc\"")
      set_target_properties(${name} PROPERTIES AUTOMOC OFF)
    endif()
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
      VSO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VSO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Logs of tests stay in the build tree, never in the user's or the system's folders:
    # every test runs under env with these settings. The folder is there, as a system
    # log folder is: a missing one is named on standard error by every program.
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-logs)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "/usr/bin/env;VSO_SYSTEM_LOG_DIR=${CMAKE_BINARY_DIR}/test-logs;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-home/data")
    # One CTest test per program: a process per case cost more in sanitizer
    # start-ups than the cases themselves. On failure CTest shows the
    # program's report, which names every failing case. A long program runs
    # as N tests <name>/0 .. <name>/N-1, each a GoogleTest shard, so that
    # none comes near CTest's time limit on a small, busy machine.
    set(shards 1)
    if(DEFINED VSO_TEST_SHARDS_${name})
      set(shards ${VSO_TEST_SHARDS_${name}})
    endif()
    if(shards GREATER 1)
      target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/UnshardedChildren.cpp)
      math(EXPR last "${shards} - 1")
      set(tests)
      foreach(shard RANGE ${last})
        add_test(NAME ${name}/${shard} COMMAND ${name})
        set_tests_properties(${name}/${shard} PROPERTIES
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
        list(APPEND tests ${name}/${shard})
      endforeach()
    else()
      add_test(NAME ${name} COMMAND ${name})
      set(tests ${name})
    endif()
    if(DEFINED VSO_TEST_COST_${name})
      set_tests_properties(${tests} PROPERTIES COST ${VSO_TEST_COST_${name}})
    endif()
    # The program's CTest names, for settings given to all of them later.
    set_property(GLOBAL PROPERTY VSO_CTESTS_${name} ${tests})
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
    # No benchmark declares a Qt object: no empty moc unit for each.
    set_target_properties(${name} PROPERTIES AUTOMOC OFF)
    # Where the tests are built too, a benchmark reuses their precompiled
    # header (Qt's core for those on Qt) and their compile options: parsing
    # those headers was most of a benchmark's build.
    if(TARGET vso_test_pch)
      set(pch vso_test_pch)
      foreach(lib ${ARG_LIBS})
        if(lib MATCHES "^vso_(foundation|diskimage|vmconfig|network|hostinfo|app|platform_qt)$")
          set(pch vso_test_pch_qt)
        endif()
      endforeach()
      if(TARGET ${pch})
        target_precompile_headers(${name} REUSE_FROM ${pch})
        target_compile_options(${name} PRIVATE -Winvalid-pch ${VSO_TEST_COMPILE_OPTIONS})
        # The header was made with the test framework's settings.
        target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
        target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_DEFINITIONS>)
      endif()
    endif()
  endforeach()
endfunction()
