# The layer table and the checks that keep to it (kuv_layer_library).
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# kuv_library(<package> SOURCES ... DEPS ... [EDGE]): one package, one static
# library kuv_<package> (an interface library when it has no sources);
# sources include each other from the orchestrator/ root ("base/error.h"). EDGE: most of its files include Asio and Beast, so
# it compiles with the precompiled header that holds them.
function(kuv_library package)
  cmake_parse_arguments(A "EDGE" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" target "kuv_${package}")
  if(NOT A_SOURCES)
    # Headers only (interfaces): nothing to compile.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/orchestrator)
    target_link_libraries(${target} INTERFACE ${A_DEPS})
    kuv_layer_library(${target} ${package} "${A_DEPS}")
    return()
  endif()
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/orchestrator)
  target_link_libraries(${target} PUBLIC ${A_DEPS})
  if(A_EDGE)
    kuv_precompile(${target} EDGE)
  else()
    kuv_precompile(${target})
  endif()
  kuv_layer_library(${target} ${package} "${A_DEPS}")
endfunction()

# The test programs labelled "concurrency", which scripts/test runs again
# under ThreadSanitizer.
if(KUV_BUILD_TESTS)
  add_custom_target(concurrency_tests)
endif()

# kuv_test(<name> SOURCES ... DEPS ... [TIMEOUT seconds] [EDGE] [SERIAL]
# [ONE_AT_A_TIME]): one GoogleTest program, its cases registered with CTest
# when the tests run (not at build time, so a build never waits on a test
# program). Each case may take 300 seconds unless TIMEOUT says otherwise.
# Programs a test or bench runs, built before it is linked. A dependency of
# the target instead would hold every compile of the test back until those
# programs (and so nearly everything) are linked, which leaves the
# processors idle at the end of a build.
function(kuv_runs target)
  foreach(p IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${p}>)
  endforeach()
endfunction()

# EDGE as for kuv_library. SERIAL runs each case with no other test beside
# it; ONE_AT_A_TIME only keeps the program's own cases from running at once
# (they share servers they start), while other programs' tests go on.
function(kuv_test name)
  if(NOT KUV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SERIAL;ONE_AT_A_TIME;EDGE" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  kuv_layer_test(${name})
  if("concurrency" IN_LIST A_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} kuv_testing kuv_testing_ownfolders GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if(A_EDGE)
    kuv_precompile(${name} TEST EDGE)
  else()
    kuv_precompile(${name} TEST)
  endif()
  set(properties TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND properties LABELS "${A_LABELS}")
  endif()
  if(A_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(A_ONE_AT_A_TIME)
    list(APPEND properties RESOURCE_LOCK ${name})
  endif()
  if(KUV_TSAN)
    list(APPEND properties ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
