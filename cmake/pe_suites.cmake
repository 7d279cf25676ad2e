# The suites that drive the driver through its exports, run a second time
# against the device build's PE images (CTest label `pe`).  Where PE code runs
# (VOLTMON_PE_RUNTIME: the x86 preset) and the device build is made
# (tests/devicebuild, read before the suites), this defines:
#   VOLTMON_PE_SUITES            ON
#   VOLTMON_PE_VOLTMON_DLL       the device build's voltmon.dll
#   VOLTMON_PE_ACLINK_LAYER_DLL  the AC-link layer (drivers_aclink_layer's
#                                sources) as a PE image, target
#                                device_dll_aclink_layer
# and, on every build, voltmon_add_pe_gtest below (which does nothing where
# PE code does not run).  A test's own PE image is built with
# voltmon_device_dll (devicebuild.cmake).
#
# A suite's PE run is the same executable discovered again with the test name
# prefix "pe.": its driver files come from the environment
# (tests/common/driver_under_test.h, drivers::AcLinkClient::LayerFile), so
# every case of the suite runs on the PE unless the suite names it as one
# that cannot (EXCLUDE), never by a skip inside the test.

include(${voltmon_SOURCE_DIR}/cmake/devicebuild.cmake)  # VOLTMON_DEVICE_CXXFLAGS

set(VOLTMON_PE_SUITES OFF)
if(VOLTMON_PE_RUNTIME AND TARGET device_build AND TARGET pe-ce-subsystem)
  set(VOLTMON_PE_SUITES ON)
endif()

# voltmon_add_pe_gtest(<target> ENV <VAR=value>... [EXCLUDE <pattern>...]
#                      [DEPENDS <target>...])
# Discovers the gtest executable <target> (already added by
# voltmon_add_gtest) a second time as the PE run: names "pe.<suite>.<case>",
# label `pe`, the environment ENV (which names the PE files to drive).
# EXCLUDE: gtest name patterns of cases that reach into a native build's
# internals; they must say so in their names, and stay in the native run.
#
# The environment is set by a test include file of its own, run after the
# discovery's: gtest_discover_tests flattens a property's list, so two
# variables in its ENVIRONMENT would become a variable and a stray property
# name.
function(voltmon_add_pe_gtest target)
  cmake_parse_arguments(P "" "" "ENV;EXCLUDE;DEPENDS" ${ARGN})
  if(NOT VOLTMON_PE_SUITES)
    return()
  endif()
  set(filter "")
  if(P_EXCLUDE)
    list(JOIN P_EXCLUDE ":" excluded)
    set(filter TEST_FILTER "-${excluded}")
  endif()
  set(list_var pe_${target}_TESTS)
  gtest_discover_tests(${target}
    TEST_PREFIX "pe."
    TEST_LIST ${list_var}
    ${filter}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 LABELS pe)
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_pe_environment.cmake)
  file(CONFIGURE OUTPUT ${env_file} CONTENT [==[
if(@list_var@)
  set_tests_properties(${@list_var@} PROPERTIES ENVIRONMENT [=[@P_ENV@]=])
endif()
]==] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
  add_dependencies(${target} device_build ${P_DEPENDS})
endfunction()

if(VOLTMON_PE_SUITES)
  get_property(VOLTMON_PE_VOLTMON_DLL GLOBAL PROPERTY VOLTMON_DEVICE_DLL)
  voltmon_device_dll(aclink_layer
    OUT ${CMAKE_BINARY_DIR}/tests/pe-suites/aclink_layer
    DEF ${voltmon_SOURCE_DIR}/host/drivers/src/aclink_layer.def
    HELPER pe-ce-subsystem
    SOURCES ${voltmon_SOURCE_DIR}/driver/aclink/aclink.cpp
            ${voltmon_SOURCE_DIR}/driver/aclink/hwmap.cpp
            ${voltmon_SOURCE_DIR}/host/drivers/src/aclink_layer_entry.cpp
    INCLUDES ${voltmon_SOURCE_DIR}/driver ${voltmon_SOURCE_DIR}/host/drivers/include
    NO_ENTRY)
  set(VOLTMON_PE_ACLINK_LAYER_DLL ${VOLTMON_DEVICE_DLL_aclink_layer})
  if(NOT VOLTMON_PE_ACLINK_LAYER_DLL)
    set(VOLTMON_PE_SUITES OFF)
  endif()
  # What every suite on the driver and the AC-link clients reads: the PE of
  # each (the touch panel and the other codec drivers then run the device
  # build's layer too, as on the device).
  set(VOLTMON_PE_DRIVER_ENV
    "VOLTMON_DRIVER_FILE=${VOLTMON_PE_VOLTMON_DLL}"
    "VOLTMON_ACLINK_LAYER_FILE=${VOLTMON_PE_ACLINK_LAYER_DLL}")
endif()
