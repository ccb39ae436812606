# cmake -P script behind the report_source_* tests; see CMakeLists.txt beside it.
# MODE=fixtures makes the library's sources; MODE=case configures one throwaway tree.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/Run.cmake)

if(MODE STREQUAL "fixtures")
  file(REMOVE_RECURSE "${FIXTURES}")
  file(MAKE_DIRECTORY "${FIXTURES}/tampered")
  set(tarball "${FIXTURES}/uplot-${VERSION}.tgz")
  if(GIVEN_SOURCE AND NOT IS_DIRECTORY "${GIVEN_SOURCE}")
    file(COPY_FILE "${GIVEN_SOURCE}" "${tarball}")
  elseif(NPM)
    run("npm pack" "${NPM}" pack "uplot@${VERSION}" --prefer-offline --pack-destination
      "${FIXTURES}")
  endif()
  if(EXISTS "${tarball}")
    # One byte more: still a gzip stream that unpacks, but not the locked tarball.
    file(COPY_FILE "${tarball}" "${FIXTURES}/tampered/uplot-${VERSION}.tgz")
    file(APPEND "${FIXTURES}/tampered/uplot-${VERSION}.tgz" "\n")
  endif()
  file(COPY "${UPLOT_DIR}/" DESTINATION "${FIXTURES}/uplot-1.0.0")
  file(READ "${FIXTURES}/uplot-1.0.0/package.json" package)
  string(JSON package SET "${package}" version "\"1.0.0\"")
  file(WRITE "${FIXTURES}/uplot-1.0.0/package.json" "${package}")
  return()
endif()

# Fresh every run, with an npm cache of its own that holds nothing.
file(REMOVE_RECURSE "${TREE}")
file(MAKE_DIRECTORY "${TREE}/npm-cache")
set(build "${TREE}/build")
set(args -S "${PROJECT_SOURCE}" -B "${build}" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" -DVELMORANT_BUILD_TESTS=OFF)
if(NOT MAKE_PROGRAM STREQUAL "")
  list(APPEND args "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
if(NOT UPLOT_SOURCE STREQUAL "")
  list(APPEND args "-DVELMORANT_UPLOT_SOURCE=${UPLOT_SOURCE}")
endif()
separate_arguments(settings UNIX_COMMAND "${SETTINGS}")
list(APPEND args ${settings})
# Port 9 of this machine refuses at once: a registry that cannot be reached.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env npm_config_registry=http://127.0.0.1:9/
          "npm_config_cache=${TREE}/npm-cache" npm_config_update_notifier=false
          "${CMAKE_COMMAND}" ${args}
  RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "refused")
  if(rc EQUAL 0)
    message(FATAL_ERROR "configure took VELMORANT_UPLOT_SOURCE=${UPLOT_SOURCE}:\n${output}")
  endif()
elseif(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed (${rc}):\n${output}")
endif()
# The warning's lines are wrapped: compare its words.
string(REGEX REPLACE "[ \n]+" " " words "${output}")
set(said "${MESSAGE}")
if(EXPECT MATCHES "^out")
  set(said "velmorant report is left out of this build.*${MESSAGE}")
endif()
if(NOT words MATCHES "${said}")
  message(FATAL_ERROR "configure did not say '${said}':\n${output}")
endif()

if(EXPECT STREQUAL "in")
  run("assets build" "${CMAKE_COMMAND}" --build "${build}" --target velmorant_report_assets)
  run("assets comparison" "${CMAKE_COMMAND}" -E compare_files
    "${build}/report/ReportAssets.cpp" "${REFERENCE_ASSETS}")
elseif(EXPECT STREQUAL "out-built")
  # As many jobs as the build tool's default, or CMAKE_BUILD_PARALLEL_LEVEL, gives.
  run("velmorant build" "${CMAKE_COMMAND}" --build "${build}" --target velmorant)
  file(WRITE "${TREE}/recording.csv" "cycle,time\n")
  execute_process(COMMAND "${build}/tools/velmorant" report "${TREE}/recording.csv"
    -o "${TREE}/report.html" RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(wanted "^velmorant report: this build has no report \\(built without uPlot [^)]+")
  if(NOT rc EQUAL 1 OR NOT output MATCHES "${wanted}VELMORANT_UPLOT_SOURCE")
    message(FATAL_ERROR "velmorant report exited ${rc}, not 1 naming what it lacks:\n${output}")
  endif()
  if(EXISTS "${TREE}/report.html")
    message(FATAL_ERROR "velmorant report wrote a page without the chart library")
  endif()
endif()
