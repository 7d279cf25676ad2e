# GoogleTest: Debian's package natively; built from its sources for a cross build.
if(CMAKE_CROSSCOMPILING)
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
  set(VOLTMON_GTEST_LIBS gmock_main gmock gtest)
else()
  find_package(GTest REQUIRED)
  set(VOLTMON_GTEST_LIBS GTest::gmock_main GTest::gmock GTest::gtest)
endif()
include(GoogleTest)

# voltmon_add_gtest(<name> SOURCES ... [LIBS ...] [ENV ...] [LABELS ...])
function(voltmon_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${VOLTMON_HOST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${VOLTMON_GTEST_LIBS})
  # Only the properties that have a value: an empty one would drop out of the
  # list and pair every name after it with the wrong value.
  set(properties TIMEOUT 300)
  if(T_ENV)
    list(APPEND properties ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
endfunction()
