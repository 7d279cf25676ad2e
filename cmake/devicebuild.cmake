# The device build, checked on this machine: the deliverables compiled with
# UNDER_CE against stand-ins of the platform's headers (tests/devicebuild/
# platform/include) for Windows CE on x86, with structured exception handling
# in COFF objects; voltmon.dll linked from its .def file against import
# libraries of the platform's DLLs; and the installer's resource script
# compiled into a PE image.  The device's own tools are not needed: clang
# compiles __try/__except to x86 SEH for i686-pc-windows-msvc, lld links the
# PE files and the LLVM tools make and read them.
#
# voltmon_device_build(<out-dir> <helper-target>) defines the target
# device_build (part of `all`) and, in the caller's scope:
#   VOLTMON_DEVICE_BUILD      ON when the tools were found
#   VOLTMON_DEVICE_READOBJ, VOLTMON_DEVICE_NM, VOLTMON_DEVICE_UNDNAME,
#   VOLTMON_DEVICE_OBJDUMP
#                             the tools the checks read with
#   VOLTMON_DEVICE_DLL        the driver's image (VOLTMON_DEVICE_LINKED_DLL: as linked,
#                             before it is marked as a CE image)
#   VOLTMON_DEVICE_FIX_DLL    the same driver identified as VOLTMON_FIX_VERSION_STRING
#   VOLTMON_DEVICE_RES_IMAGE  the image holding the installer's resources
#   VOLTMON_DEVICE_MANIFEST   "source<TAB>object" lines, one per deliverable source
# and the global properties VOLTMON_DEVICE_DLL and VOLTMON_DEVICE_FIX_DLL, the
# same two paths for every folder.
# <helper-target> is the host program that marks an image as a CE program.

# Flags of the check's compile: the command the device build is checked
# with, the deliverables' own C++98 rules, and the optimisation of a retail
# build (an unoptimised compile would keep every handler whatever the flags).
set(VOLTMON_DEVICE_CXXFLAGS
  --target=i686-pc-windows-msvc -fms-extensions -fasync-exceptions -std=c++98
  -DUNDER_CE -D_WIN32_WCE=0x420
  -O2 -fno-rtti -Wall -Wextra -Werror)

# voltmon_device_tools(<what> <tool>...): finds each tool, under its own
# name or with a version suffix (clang 14 to 19), into VOLTMON_DEVICE_<TOOL>
# (clang++ -> VOLTMON_DEVICE_CLANG__); VOLTMON_DEVICE_TOOLS_FOUND in the
# caller's scope says whether all were, and the first one missing is named
# as the reason <what> is skipped.
function(voltmon_device_tools what)
  set(VOLTMON_DEVICE_TOOLS_FOUND OFF PARENT_SCOPE)
  foreach(tool ${ARGN})
    set(names ${tool})
    foreach(v 19 18 17 16 15 14)
      list(APPEND names ${tool}-${v})
    endforeach()
    string(MAKE_C_IDENTIFIER ${tool} id)
    string(TOUPPER ${id} ID)
    find_program(VOLTMON_DEVICE_${ID} NAMES ${names})
    set(VOLTMON_DEVICE_${ID} ${VOLTMON_DEVICE_${ID}} PARENT_SCOPE)
    if(NOT VOLTMON_DEVICE_${ID})
      message(STATUS "${what} skipped: no ${tool}")
      return()
    endif()
  endforeach()
  set(VOLTMON_DEVICE_TOOLS_FOUND ON PARENT_SCOPE)
endfunction()

# voltmon_device_import_libs(<dir> <comment-suffix> <out-var>): import
# libraries of the platform's DLLs (coredll.dll, ceddk.dll) in <dir>, from
# the stand-in .def lists; their paths in <out-var>.
function(voltmon_device_import_libs dir suffix out)
  set(platform ${voltmon_SOURCE_DIR}/tests/devicebuild/platform)
  set(libs "")
  foreach(dll coredll ceddk)
    set(lib ${dir}/${dll}.lib)
    add_custom_command(
      OUTPUT ${lib}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${VOLTMON_DEVICE_LLVM_DLLTOOL} -m i386 -k -d ${platform}/lib/${dll}.def -l ${lib}
      DEPENDS ${platform}/lib/${dll}.def
      COMMENT "Device build: import library ${dll}.lib${suffix}"
      VERBATIM)
    list(APPEND libs ${lib})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# voltmon_device_link(<linked> <image> <def> <entry-option> <helper> <label>
#                     <object or library>...): links a DLL as <linked>, its
# exports from <def>, then writes it marked as a Windows CE image by
# <helper> to <image>.  The platform predates SafeSEH, address-space
# randomisation and NX, so the image claims none of them (a /safeseh link
# would even mark it as using no SEH at all).
function(voltmon_device_link linked image def entry helper label)
  get_filename_component(link_dir ${linked} DIRECTORY)
  get_filename_component(image_dir ${image} DIRECTORY)
  get_filename_component(stem ${linked} NAME_WE)
  add_custom_command(
    OUTPUT ${linked}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${link_dir}
    COMMAND ${VOLTMON_DEVICE_LLD_LINK} /nologo /dll /machine:x86 /subsystem:windows,4.20
            ${entry} /nodefaultlib /safeseh:no /dynamicbase:no /nxcompat:no
            /def:${def} /implib:${link_dir}/${stem}.lib /out:${linked} ${ARGN}
    DEPENDS ${ARGN} ${def}
    COMMENT "Device build: linking ${label}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${image_dir}
    COMMAND $<TARGET_FILE:${helper}> ${linked} ${image}
    DEPENDS ${linked} ${helper}
    COMMENT "Device build: marking ${label} as a Windows CE image"
    VERBATIM)
endfunction()

function(voltmon_device_build out helper)
  set(VOLTMON_DEVICE_BUILD OFF PARENT_SCOPE)
  voltmon_device_tools("Device build check" clang++ lld-link llvm-dlltool llvm-rc llvm-readobj
                       llvm-nm llvm-undname llvm-objdump)
  if(NOT VOLTMON_DEVICE_TOOLS_FOUND)
    return()
  endif()
  set(cxx ${VOLTMON_DEVICE_CLANG__})
  # -fasync-exceptions came with clang 12; an older one would compile
  # guards whose handlers an optimiser may drop.
  execute_process(
    COMMAND ${cxx} ${VOLTMON_DEVICE_CXXFLAGS} -x c++ -fsyntax-only -
    INPUT_FILE /dev/null RESULT_VARIABLE probe OUTPUT_QUIET ERROR_QUIET)
  if(NOT probe EQUAL 0)
    message(STATUS "Device build check skipped: ${cxx} cannot compile for i686-pc-windows-msvc "
                   "with -fasync-exceptions")
    return()
  endif()

  set(src ${voltmon_SOURCE_DIR})
  set(platform ${src}/tests/devicebuild/platform)
  set(standin ${src}/tests/devicebuild/standin)
  set(common ${VOLTMON_DEVICE_CXXFLAGS} -nostdinc -isystem ${platform}/include
             -I${src}/seam/include)
  if(DEFINED QUILLON_ROM_BUILD_TAG)
    set(tag ${QUILLON_ROM_BUILD_TAG})
  else()
    set(tag R42B0715)
  endif()

  # The deliverables' sources, as their host targets take them.
  file(GLOB driver_sources CONFIGURE_DEPENDS
       ${src}/driver/frame/*.cpp ${src}/driver/platform/*.cpp ${src}/driver/aclink/*.cpp)
  file(GLOB installer_sources CONFIGURE_DEPENDS ${src}/installer/*.cpp)

  set(manifest "")
  set(driver_objects "")
  set(installer_objects "")
  foreach(kind driver installer)
    foreach(source ${${kind}_sources})
      file(RELATIVE_PATH rel ${src} ${source})
      string(REGEX REPLACE "\\.cpp$" ".obj" obj ${out}/obj/${rel})
      get_filename_component(dir ${obj} DIRECTORY)
      if(kind STREQUAL "driver")
        set(flags ${common} -I${src}/driver)
      else()
        set(flags ${common} -I${src}/installer "-DQUILLON_ROM_BUILD_TAG=\"${tag}\"")
      endif()
      add_custom_command(
        OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${cxx} ${flags} -MD -MF ${obj}.d -c ${source} -o ${obj}
        DEPENDS ${source}
        DEPFILE ${obj}.d
        COMMENT "Device build: compiling ${rel}"
        VERBATIM)
      list(APPEND ${kind}_objects ${obj})
      string(APPEND manifest "${source}\t${obj}\n")
    endforeach()
  endforeach()

  # Every header of the seam and of the deliverables compiles on its own as
  # the device build reads it: the seam's UNDER_CE branch brings in whatever
  # each needs.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS
       ${src}/seam/include/ceseam/*.h ${src}/driver/*.h ${src}/installer/*.h)
  set(header_checks "")
  foreach(header ${headers})
    file(RELATIVE_PATH rel ${src} ${header})
    string(MAKE_C_IDENTIFIER ${rel} id)
    set(tu ${out}/headers/${id}.cpp)
    file(CONFIGURE OUTPUT ${tu} CONTENT "#include \"${header}\"\n" @ONLY)
    set(obj ${out}/headers/${id}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${cxx} ${common} -I${src}/driver -I${src}/installer
              "-DQUILLON_ROM_BUILD_TAG=\"${tag}\"" -MD -MF ${obj}.d -c ${tu} -o ${obj}
      DEPENDS ${tu} ${header}
      DEPFILE ${obj}.d
      COMMENT "Device build: ${rel} on its own"
      VERBATIM)
    list(APPEND header_checks ${obj})
  endforeach()

  # The runtime names the compiled code refers to (never run; see the file).
  set(runtime ${out}/obj/standin/runtime.obj)
  set(entry ${out}/obj/standin/resource_entry.obj)
  foreach(pair "runtime.cpp;${runtime}" "resource_entry.cpp;${entry}")
    list(GET pair 0 file)
    list(GET pair 1 obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/obj/standin
      COMMAND ${cxx} ${VOLTMON_DEVICE_CXXFLAGS} -nostdinc -c ${standin}/${file} -o ${obj}
      DEPENDS ${standin}/${file}
      COMMENT "Device build: compiling the link stand-in ${file}"
      VERBATIM)
  endforeach()

  voltmon_device_import_libs(${out}/lib "" import_libs)

  # voltmon.dll: the .def file names the exports; DllMain is the entry.
  set(linked ${out}/link/voltmon.dll)
  set(dll ${out}/voltmon.dll)
  voltmon_device_link(${linked} ${dll} ${src}/driver/frame/voltmon.def /entry:DllMain ${helper}
                      "voltmon.dll" ${driver_objects} ${runtime} ${import_libs})

  # The second build that install flows stage: the same objects but the
  # identification, compiled again with VOLTMON_FIX_VERSION_STRING, and
  # linked as the same file name in a folder of its own.
  set(version_obj ${out}/obj/driver/frame/version.obj)
  set(fix_version_obj ${out}/obj/fix/version.obj)
  add_custom_command(
    OUTPUT ${fix_version_obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/obj/fix
    COMMAND ${cxx} ${common} -I${src}/driver
            "-DVOLTMON_VERSION_STRING=\"${VOLTMON_FIX_VERSION_STRING}\""
            -MD -MF ${fix_version_obj}.d -c ${src}/driver/frame/version.cpp -o ${fix_version_obj}
    DEPENDS ${src}/driver/frame/version.cpp
    DEPFILE ${fix_version_obj}.d
    COMMENT "Device build: compiling version.cpp as ${VOLTMON_FIX_VERSION_STRING}"
    VERBATIM)
  set(fix_objects ${driver_objects})
  list(REMOVE_ITEM fix_objects ${version_obj})
  list(APPEND fix_objects ${fix_version_obj})
  set(fix_linked ${out}/link/fix/voltmon.dll)
  set(fix_dll ${out}/fix/voltmon.dll)
  voltmon_device_link(${fix_linked} ${fix_dll} ${src}/driver/frame/voltmon.def /entry:DllMain
                      ${helper} "voltmon.dll ${VOLTMON_FIX_VERSION_STRING}" ${fix_objects}
                      ${runtime} ${import_libs})

  # The installer's resources, compiled by llvm-rc and linked into an image
  # with a stand-in entry point (the framework itself is not linked).
  set(res ${out}/quillon.res)
  set(res_image ${out}/quillon-resources.exe)
  add_custom_command(
    OUTPUT ${res}
    COMMAND ${VOLTMON_DEVICE_LLVM_RC} /FO ${res} /I ${src}/installer quillon.rc
    WORKING_DIRECTORY ${src}/installer
    DEPENDS ${src}/installer/quillon.rc ${src}/installer/resource.h ${src}/installer/res/quillon.ico
    COMMENT "Device build: compiling quillon.rc"
    VERBATIM)
  add_custom_command(
    OUTPUT ${res_image}
    COMMAND ${VOLTMON_DEVICE_LLD_LINK} /nologo /machine:x86 /subsystem:windows,4.20
            /entry:ResourceImageEntry /nodefaultlib /safeseh:no /dynamicbase:no /nxcompat:no
            /out:${res_image} ${entry} ${res}
    DEPENDS ${entry} ${res}
    COMMENT "Device build: linking the installer's resources into a PE image"
    VERBATIM)

  add_custom_target(device_build ALL
    DEPENDS ${dll} ${fix_dll} ${res_image} ${installer_objects} ${header_checks})

  set(manifest_file ${out}/manifest.tsv)
  file(CONFIGURE OUTPUT ${manifest_file} CONTENT "${manifest}" @ONLY)

  set(VOLTMON_DEVICE_BUILD ON PARENT_SCOPE)
  set(VOLTMON_DEVICE_READOBJ ${VOLTMON_DEVICE_LLVM_READOBJ} PARENT_SCOPE)
  set(VOLTMON_DEVICE_NM ${VOLTMON_DEVICE_LLVM_NM} PARENT_SCOPE)
  set(VOLTMON_DEVICE_UNDNAME ${VOLTMON_DEVICE_LLVM_UNDNAME} PARENT_SCOPE)
  set(VOLTMON_DEVICE_OBJDUMP ${VOLTMON_DEVICE_LLVM_OBJDUMP} PARENT_SCOPE)
  set(VOLTMON_DEVICE_DLL ${dll} PARENT_SCOPE)
  set(VOLTMON_DEVICE_FIX_DLL ${fix_dll} PARENT_SCOPE)
  set(VOLTMON_DEVICE_LINKED_DLL ${linked} PARENT_SCOPE)
  set(VOLTMON_DEVICE_RES_IMAGE ${res_image} PARENT_SCOPE)
  set(VOLTMON_DEVICE_MANIFEST ${manifest_file} PARENT_SCOPE)
  # The two images for the suites and harnesses of other folders, which the
  # variables above do not reach.
  set_property(GLOBAL PROPERTY VOLTMON_DEVICE_DLL ${dll})
  set_property(GLOBAL PROPERTY VOLTMON_DEVICE_FIX_DLL ${fix_dll})
endfunction()

# voltmon_device_dll(<name> OUT <dir> DEF <file.def> HELPER <target>
#                    SOURCES <file>... [INCLUDES <dir>...] [NO_ENTRY])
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
function(voltmon_device_dll name)
  cmake_parse_arguments(D "NO_ENTRY" "OUT;DEF;HELPER" "SOURCES;INCLUDES" ${ARGN})
  set(VOLTMON_DEVICE_DLL_${name} "" PARENT_SCOPE)
  voltmon_device_tools("Device-built ${name}.dll" clang++ lld-link llvm-dlltool)
  if(NOT VOLTMON_DEVICE_TOOLS_FOUND)
    return()
  endif()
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

  voltmon_device_import_libs(${D_OUT}/lib " for ${name}.dll" import_libs)

  if(D_NO_ENTRY)
    set(entry /noentry)
  else()
    set(entry /entry:DllMain)
  endif()
  set(linked ${D_OUT}/link/${name}.dll)
  set(dll ${D_OUT}/${name}.dll)
  voltmon_device_link(${linked} ${dll} ${D_DEF} ${entry} ${D_HELPER} "${name}.dll" ${objects}
                      ${import_libs})
  add_custom_target(device_dll_${name} ALL DEPENDS ${dll})
  set(VOLTMON_DEVICE_DLL_${name} ${dll} PARENT_SCOPE)
endfunction()
