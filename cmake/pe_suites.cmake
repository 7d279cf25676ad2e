# The suites that drive the driver through its exports, run a second time
# against the device build's PE images (CTest label `pe`).  Where PE code runs
# (VOLTMON_PE_RUNTIME: the x86 preset) and the device build is made
# (tests/devicebuild, read before the suites), this defines:
#   VOLTMON_PE_SUITES            ON
#   VOLTMON_PE_VOLTMON_DLL       the device build's voltmon.dll
#   VOLTMON_PE_ACLINK_LAYER_DLL  the AC-link layer (drivers_aclink_layer's
#                                sources) as a PE image, target
#                                device_dll_aclink_layer
# and, on every build, the functions below (which do nothing where PE code
# does not run).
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

# voltmon_device_test_dll(<name> OUT <dir> DEF <file.def> HELPER <target>
#                         SOURCES <file>... [INCLUDES <dir>...] [NO_ENTRY])
# A test's PE DLL built from deliverable and test sources as voltmon.dll is:
# each source compiled with the device build's flags against the stand-in
# headers, the seam and INCLUDES; linked by lld-link with the runtime
# stand-in and the import libraries of coredll.dll and ceddk.dll (so the
# image imports from the host OS's tables exactly as voltmon.dll does), its
# exports from DEF and the sources' __declspec(dllexport), DllMain its entry
# (NO_ENTRY: none, for a library without one); then marked as a Windows CE
# image by <target>.  Defines the target device_dll_<name> and, in the
# caller's scope, VOLTMON_DEVICE_DLL_<name>: the image's path, empty when the
# device's tools are missing.
function(voltmon_device_test_dll name)
  cmake_parse_arguments(D "NO_ENTRY" "OUT;DEF;HELPER" "SOURCES;INCLUDES" ${ARGN})
  set(VOLTMON_DEVICE_DLL_${name} "" PARENT_SCOPE)
  foreach(tool clang++ lld-link llvm-dlltool)
    set(names ${tool})
    foreach(v 19 18 17 16 15 14)
      list(APPEND names ${tool}-${v})
    endforeach()
    string(MAKE_C_IDENTIFIER ${tool} id)
    string(TOUPPER ${id} ID)
    find_program(VOLTMON_DEVICE_${ID} NAMES ${names})
    if(NOT VOLTMON_DEVICE_${ID})
      message(STATUS "Device-built ${name}.dll skipped: no ${tool}")
      return()
    endif()
  endforeach()
  set(src ${voltmon_SOURCE_DIR})
  set(platform ${src}/tests/devicebuild/platform)
  set(flags ${VOLTMON_DEVICE_CXXFLAGS} -nostdinc -isystem ${platform}/include -I${src}/seam/include)
  foreach(dir ${D_INCLUDES})
    list(APPEND flags -I${dir})
  endforeach()

  set(objects "")
  foreach(source ${D_SOURCES} ${src}/tests/devicebuild/standin/runtime.cpp)
    file(RELATIVE_PATH rel ${src} ${source})
    string(REGEX REPLACE "\\.cpp$" ".obj" obj ${D_OUT}/obj/${rel})
    get_filename_component(dir ${obj} DIRECTORY)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${VOLTMON_DEVICE_CLANG__} ${flags} -MD -MF ${obj}.d -c ${source} -o ${obj}
      DEPENDS ${source}
      DEPFILE ${obj}.d
      COMMENT "Device build: compiling ${rel} for ${name}.dll"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()

  set(import_libs "")
  foreach(dll coredll ceddk)
    set(lib ${D_OUT}/lib/${dll}.lib)
    add_custom_command(
      OUTPUT ${lib}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${D_OUT}/lib
      COMMAND ${VOLTMON_DEVICE_LLVM_DLLTOOL} -m i386 -k -d ${platform}/lib/${dll}.def -l ${lib}
      DEPENDS ${platform}/lib/${dll}.def
      COMMENT "Device build: import library ${dll}.lib for ${name}.dll"
      VERBATIM)
    list(APPEND import_libs ${lib})
  endforeach()

  if(D_NO_ENTRY)
    set(entry /noentry)
  else()
    set(entry /entry:DllMain)
  endif()
  set(linked ${D_OUT}/link/${name}.dll)
  set(dll ${D_OUT}/${name}.dll)
  add_custom_command(
    OUTPUT ${linked}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${D_OUT}/link
    COMMAND ${VOLTMON_DEVICE_LLD_LINK} /nologo /dll /machine:x86 /subsystem:windows,4.20
            ${entry} /nodefaultlib /safeseh:no /dynamicbase:no /nxcompat:no
            /def:${D_DEF} /implib:${D_OUT}/link/${name}.lib /out:${linked}
            ${objects} ${import_libs}
    DEPENDS ${objects} ${import_libs} ${D_DEF}
    COMMENT "Device build: linking ${name}.dll"
    VERBATIM)
  add_custom_command(
    OUTPUT ${dll}
    COMMAND $<TARGET_FILE:${D_HELPER}> ${linked} ${dll}
    DEPENDS ${linked} ${D_HELPER}
    COMMENT "Device build: marking ${name}.dll as a Windows CE image"
    VERBATIM)
  add_custom_target(device_dll_${name} ALL DEPENDS ${dll})
  set(VOLTMON_DEVICE_DLL_${name} ${dll} PARENT_SCOPE)
endfunction()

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
  set(VOLTMON_PE_VOLTMON_DLL ${CMAKE_BINARY_DIR}/tests/devicebuild/device/voltmon.dll)
  voltmon_device_test_dll(aclink_layer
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
