# cmake -P script behind the install_consumer_builds test; see CMakeLists.txt beside it.
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR WORK_DIR CONSUMER_SOURCE_DIR GENERATOR C_COMPILER CXX_COMPILER INSTALL_BINDIR
            INSTALL_LIBDIR INSTALL_INCLUDEDIR INSTALL_DOCDIR INSTALL_DATADIR EXPECTED_VERSION
            PKG_CONFIG)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/Run.cmake)

# Fresh every run: nothing of an earlier install or consumer build may count.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(consumer_build "${WORK_DIR}/consumer-build")

set(config_args)
set(build_type_arg)
if(NOT CONFIG STREQUAL "")
  set(config_args --config "${CONFIG}")
  set(build_type_arg "-DCMAKE_BUILD_TYPE=${CONFIG}")
endif()

run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${config_args})

set(expected_files
  "${INSTALL_INCLUDEDIR}/velmorant/client/VelmorantClient.h"
  "${INSTALL_INCLUDEDIR}/velmorant/driver/VelmorantInterfaceDriver.h"
  "${INSTALL_INCLUDEDIR}/velmorant/host/ModuleInterfaces.h"
  "${INSTALL_LIBDIR}/cmake/Velmorant/VelmorantConfig.cmake"
  "${INSTALL_LIBDIR}/cmake/Velmorant/VelmorantConfigVersion.cmake"
  "${INSTALL_LIBDIR}/cmake/Velmorant/VelmorantTargets.cmake"
  "${INSTALL_LIBDIR}/pkgconfig/velmorant.pc"
  "${INSTALL_DOCDIR}/protocol.md"
  "${INSTALL_DOCDIR}/LICENSE"
  "${INSTALL_INCLUDEDIR}/velmorant/imagelink/velmorant_image.h"
  "${INSTALL_DOCDIR}/examples/image-drive/drive.c"
  "${INSTALL_DOCDIR}/image-link.md"
  "${INSTALL_DATADIR}/velmorant/dissector/velmorant.lua")
if(EXPECT_COMMAND)
  list(APPEND expected_files "${INSTALL_BINDIR}/velmorant"
    "${INSTALL_INCLUDEDIR}/velmorant/embed/EmbeddedModules.h"
    "${INSTALL_LIBDIR}/pkgconfig/velmorant-embed.pc"
    "${INSTALL_DOCDIR}/embedding.md"
    "${INSTALL_DOCDIR}/examples/embedding/main.cpp"
    "${INSTALL_DOCDIR}/examples/embedding/CMakeLists.txt")
endif()
foreach(file IN LISTS expected_files)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The core's internals are not part of the package.
foreach(file IN ITEMS module/VelmorantInterfaceModule.h hostlink/FrameQueue.h motion/AxisShaping.h)
  if(EXISTS "${prefix}/${INSTALL_INCLUDEDIR}/velmorant/${file}")
    message(FATAL_ERROR "internal header installed: ${file}")
  endif()
endforeach()

set(generator_args -G "${GENERATOR}")
if(NOT MAKE_PROGRAM STREQUAL "")
  list(APPEND generator_args "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
set(flag_args)
if(NOT SANITIZER_FLAGS STREQUAL "")
  set(flag_args "-DCMAKE_CXX_FLAGS=${SANITIZER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS}")
endif()
run("consumer configure" "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${consumer_build}"
    ${generator_args} "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" ${build_type_arg} ${flag_args}
    "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)

# The package must come from the prefix, not from anywhere else the search could reach.
file(STRINGS "${consumer_build}/CMakeCache.txt" found_dir REGEX "^Velmorant_DIR:")
string(REGEX REPLACE "^Velmorant_DIR:[A-Z]+=" "" found_dir "${found_dir}")
file(REAL_PATH "${found_dir}" found_dir)
file(REAL_PATH "${prefix}/${INSTALL_LIBDIR}/cmake/Velmorant" wanted_dir)
if(NOT found_dir STREQUAL wanted_dir)
  message(FATAL_ERROR "find_package took Velmorant from '${found_dir}', not '${wanted_dir}'")
endif()

run("consumer build" "${CMAKE_COMMAND}" --build "${consumer_build}" ${config_args})
run("consumer" "${consumer_build}/bin/velmorant_consumer")
message(STATUS "${run_output}")

# The same consumer built without CMake, with what pkg-config says, from this prefix alone. The
# install's prefix is not the configured one: the .pc file must find it from where it lies.
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${INSTALL_LIBDIR}/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
run("pkg-config --modversion" "${PKG_CONFIG}" --modversion velmorant)
string(STRIP "${run_output}" pc_version)
if(NOT "${pc_version}.0" STREQUAL EXPECTED_VERSION)
  message(FATAL_ERROR "velmorant.pc has version ${pc_version}, not that of the build")
endif()
run("pkg-config --cflags --libs" "${PKG_CONFIG}" --cflags --libs velmorant)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
foreach(flag IN LISTS pc_flags)
  if(flag MATCHES "^-[IL](.+)$")
    file(REAL_PATH "${CMAKE_MATCH_1}" flag_dir)
    file(REAL_PATH "${prefix}" real_prefix)
    string(FIND "${flag_dir}/" "${real_prefix}/" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "pkg-config gives ${flag}, outside the prefix ${prefix}")
    endif()
  endif()
endforeach()
separate_arguments(pc_sanitizer_flags UNIX_COMMAND "${SANITIZER_FLAGS}")
run("pkg-config consumer build" "${CXX_COMPILER}" -std=c++17 ${pc_sanitizer_flags}
    "${CONSUMER_SOURCE_DIR}/main.cpp" ${pc_flags} -o "${WORK_DIR}/pkg-config-consumer")
run("pkg-config consumer" "${WORK_DIR}/pkg-config-consumer")
message(STATUS "pkg-config: ${run_output}")

# The drive beside a shared image, as installed, in plain C on the one header and nothing else of
# the package: no C++ compiler, no library, no CMake. Without NAME it ends with its usage, exit 2.
set(drive_source "${prefix}/${INSTALL_DOCDIR}/examples/image-drive/drive.c")
run("image drive build" "${C_COMPILER}" -std=c99 -Wall -Wextra -Werror
    "-I${prefix}/${INSTALL_INCLUDEDIR}" "${drive_source}" -lm -o "${WORK_DIR}/image-drive")
execute_process(COMMAND "${WORK_DIR}/image-drive" RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 2 OR NOT out MATCHES "usage: velmorant_image_drive NAME")
  message(FATAL_ERROR "the installed image drive without NAME ended with ${rc}:\n${out}")
endif()

if(EXPECT_COMMAND)
  # The embedding example as installed, built from the prefix alone, with CMake and then with
  # pkg-config, and run: a module in the example's own loop, every frame sent accounted for.
  set(example_source "${prefix}/${INSTALL_DOCDIR}/examples/embedding")
  set(example_build "${WORK_DIR}/embedding-build")
  run("embedding example configure" "${CMAKE_COMMAND}" -S "${example_source}" -B "${example_build}"
      ${generator_args} "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" ${build_type_arg} ${flag_args}
      "-DCMAKE_PREFIX_PATH=${prefix}"
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
  run("embedding example build" "${CMAKE_COMMAND}" --build "${example_build}" ${config_args})
  run("pkg-config --cflags --libs velmorant-embed" "${PKG_CONFIG}" --cflags --libs velmorant-embed)
  separate_arguments(embed_flags UNIX_COMMAND "${run_output}")
  run("pkg-config embedding example build" "${CXX_COMPILER}" -std=c++17 ${pc_sanitizer_flags}
      "${example_source}/main.cpp" ${embed_flags} -o "${WORK_DIR}/pkg-config-embedding")
  # A port another test holds now and then: the next one.
  foreach(program "${example_build}/bin/velmorant_embedding" "${WORK_DIR}/pkg-config-embedding")
    set(ran FALSE)
    foreach(port RANGE 47917 47926)
      execute_process(COMMAND "${program}" ${port} RESULT_VARIABLE rc
                      OUTPUT_VARIABLE out ERROR_VARIABLE out)
      if(rc EQUAL 0)
        set(ran TRUE)
        break()
      endif()
      if(NOT out MATCHES "already in use")
        message(FATAL_ERROR "${program} failed (${rc}):\n${out}")
      endif()
    endforeach()
    if(NOT ran)
      message(FATAL_ERROR "${program}: every port tried was in use")
    endif()
    message(STATUS "${out}")
  endforeach()

  run("velmorant --version" "${prefix}/${INSTALL_BINDIR}/velmorant" --version)
  string(REPLACE "." "\\." version_regex "velmorant ${EXPECTED_VERSION}")
  if(NOT run_output MATCHES "${version_regex}")
    message(FATAL_ERROR "velmorant --version printed '${run_output}', not 'velmorant ${EXPECTED_VERSION}'")
  endif()
  message(STATUS "${run_output}")
endif()
