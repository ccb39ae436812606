# The chart library and the page template of `velmorant report`, compiled into the tool so that
# a report needs nothing at run time. uPlot is pinned by report/package-lock.json. It is taken at
# configure time, so that the configure step can say whether the report is in: from
# VELMORANT_UPLOT_SOURCE (the package's directory, or its npm tarball checked against the lock's
# integrity hash), else with `npm ci` in a copy in the build tree (the source tree never gets a
# node_modules). When neither gives it, the rest of the project builds and the report is left out.
#
# Defines VELMORANT_UPLOT_VERSION (the pinned one) and VELMORANT_REPORT (whether the report is
# built); with the report VELMORANT_REPORT_ASSETS_SOURCE (the generated C++ file to compile, made
# by the target velmorant_report_assets), the library's package directory VELMORANT_UPLOT_DIR
# and its files VELMORANT_UPLOT_JS, VELMORANT_UPLOT_CSS and VELMORANT_UPLOT_LICENSE; without it
# VELMORANT_REPORT_MISSING (why, and how to build it).

set(_report_source ${PROJECT_SOURCE_DIR}/report)
set(_report_build ${PROJECT_BINARY_DIR}/report)
file(MAKE_DIRECTORY ${_report_build})

file(READ ${_report_source}/package-lock.json _lock)
string(JSON VELMORANT_UPLOT_VERSION GET "${_lock}" packages node_modules/uplot version)
string(JSON _uplot_integrity GET "${_lock}" packages node_modules/uplot integrity)
set(_uplot "uPlot ${VELMORANT_UPLOT_VERSION}")

set(VELMORANT_UPLOT_SOURCE "" CACHE PATH
  "${_uplot} without the npm registry: its package directory or its npm tarball")
find_program(VELMORANT_NPM npm)
# A registry that does not answer must not hold the configure step up for long.
set(VELMORANT_NPM_TIMEOUT 120 CACHE STRING "Seconds that `npm ci` may take at configure time")

# Hex digits of the bytes of a base64 text (an integrity hash's digest).
function(_velmorant_base64_to_hex base64 outVar)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(REGEX REPLACE "=+$" "" base64 "${base64}")
  string(LENGTH "${base64}" length)
  math(EXPR last "${length} - 1")
  set(bits 0)
  set(pending 0)
  set(hex "")
  foreach(i RANGE ${last})
    string(SUBSTRING "${base64}" ${i} 1 char)
    string(FIND "${alphabet}" "${char}" value)
    if(value LESS 0)
      message(FATAL_ERROR "not base64: ${base64}")
    endif()
    # Only the bits not yet written out are kept: at most 14 of them.
    math(EXPR bits "((${bits} << 6) | ${value}) & 0x3FFF")
    math(EXPR pending "${pending} + 6")
    if(pending GREATER_EQUAL 8)
      math(EXPR pending "${pending} - 8")
      math(EXPR byte "256 + ((${bits} >> ${pending}) & 0xFF)" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${byte}" 3 2 byte)
      string(APPEND hex "${byte}")
    endif()
  endforeach()
  string(TOLOWER "${hex}" hex)
  set(${outVar} "${hex}" PARENT_SCOPE)
endfunction()

# Sets _uplot_dir to `dir` if it holds the pinned uplot package with the files the report takes;
# stops the configure step otherwise, naming `origin`.
function(_velmorant_take_uplot_directory dir origin)
  if(NOT EXISTS "${dir}/package.json")
    message(FATAL_ERROR "VELMORANT_UPLOT_SOURCE: ${origin} holds no package.json")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${dir}/package.json")
  file(READ "${dir}/package.json" package)
  # A member that is missing reads as NOTFOUND, which the message then shows.
  string(JSON name ERROR_VARIABLE jsonError GET "${package}" name)
  string(JSON version ERROR_VARIABLE jsonError GET "${package}" version)
  if(NOT name STREQUAL "uplot" OR NOT version STREQUAL "${VELMORANT_UPLOT_VERSION}")
    message(FATAL_ERROR "VELMORANT_UPLOT_SOURCE: ${origin} is ${name} ${version}, "
      "not uplot ${VELMORANT_UPLOT_VERSION}")
  endif()
  foreach(file dist/uPlot.iife.min.js dist/uPlot.min.css LICENSE)
    if(NOT EXISTS "${dir}/${file}")
      message(FATAL_ERROR "VELMORANT_UPLOT_SOURCE: ${origin} has no ${file}")
    endif()
  endforeach()
  set(_uplot_dir "${dir}" PARENT_SCOPE)
endfunction()

# The hash that the stamp file `stamp` holds, or nothing.
function(_velmorant_read_stamp stamp outVar)
  set(hash "")
  if(EXISTS ${stamp})
    file(READ ${stamp} hash)
  endif()
  set(${outVar} "${hash}" PARENT_SCOPE)
endfunction()

# Unpacks the npm tarball `tarball` into the build tree once its SHA-512 is the lock's.
function(_velmorant_take_uplot_tarball tarball)
  if(NOT _uplot_integrity MATCHES "^sha512-(.+)$")
    message(FATAL_ERROR "report/package-lock.json: uplot's integrity is not a sha512 hash")
  endif()
  _velmorant_base64_to_hex("${CMAKE_MATCH_1}" wanted)
  file(SHA512 "${tarball}" actual)
  if(NOT actual STREQUAL wanted)
    message(FATAL_ERROR "VELMORANT_UPLOT_SOURCE: ${tarball} does not match the integrity hash "
      "of uplot ${VELMORANT_UPLOT_VERSION} in report/package-lock.json")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${tarball}")
  # Unpacked again only for another tarball: fresh files would embed and compile again.
  set(unpacked ${_report_build}/uplot-tarball)
  set(stamp ${unpacked}/sha512)
  _velmorant_read_stamp(${stamp} unpackedHash)
  if(NOT unpackedHash STREQUAL actual)
    file(REMOVE_RECURSE ${unpacked})
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION ${unpacked})
    file(WRITE ${stamp} "${actual}")
  endif()
  # npm tarballs hold the package under package/.
  _velmorant_take_uplot_directory(${unpacked}/package "${tarball}")
  set(_uplot_dir "${_uplot_dir}" PARENT_SCOPE)
endfunction()

# `npm ci` in the build tree, preferring npm's cache; sets _uplot_dir, or _uplot_missing to why
# not.
function(_velmorant_fetch_uplot)
  configure_file(${_report_source}/package.json ${_report_build}/package.json COPYONLY)
  configure_file(${_report_source}/package-lock.json ${_report_build}/package-lock.json COPYONLY)
  set(dir ${_report_build}/node_modules/uplot)
  # Installed already for this lock file: npm ci would write every file anew. The stamp goes
  # with node_modules.
  file(SHA256 ${_report_source}/package-lock.json lockHash)
  set(stamp ${_report_build}/node_modules/.velmorant-lock-sha256)
  _velmorant_read_stamp(${stamp} installedHash)
  if(NOT installedHash STREQUAL lockHash)
    file(REMOVE ${stamp})
    execute_process(
      COMMAND ${VELMORANT_NPM} ci --prefer-offline --no-audit --no-fund --ignore-scripts
              --fetch-retries=1 --fetch-retry-mintimeout=1000 --fetch-retry-maxtimeout=5000
      WORKING_DIRECTORY ${_report_build}
      TIMEOUT ${VELMORANT_NPM_TIMEOUT}
      RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT rc EQUAL 0)
      # npm's own words on why: its message lines, not its codes, stack or log file.
      string(REGEX MATCHALL "npm (ERR!|error) [^\n]*" lines "${output}")
      list(FILTER lines INCLUDE REGEX "^npm (ERR!|error) [A-Z]")
      list(FILTER lines EXCLUDE REGEX "^npm (ERR!|error) A complete log")
      list(JOIN lines "\n  " errors)
      if(errors STREQUAL "")
        set(errors "npm exited with ${rc}")
      endif()
      if(rc MATCHES "timeout")
        set(errors "no answer in ${VELMORANT_NPM_TIMEOUT} s (VELMORANT_NPM_TIMEOUT)")
      endif()
      set(_uplot_missing "`npm ci` could not fetch ${_uplot} from the npm registry:\n  ${errors}"
        PARENT_SCOPE)
      return()
    endif()
    file(WRITE ${stamp} "${lockHash}")
  endif()
  _velmorant_take_uplot_directory(${dir} "npm ci's ${dir}")
  set(_uplot_dir "${_uplot_dir}" PARENT_SCOPE)
endfunction()

unset(_uplot_dir)
unset(_uplot_missing)
if(VELMORANT_UPLOT_SOURCE)
  if(IS_DIRECTORY "${VELMORANT_UPLOT_SOURCE}")
    _velmorant_take_uplot_directory("${VELMORANT_UPLOT_SOURCE}" "${VELMORANT_UPLOT_SOURCE}")
  elseif(EXISTS "${VELMORANT_UPLOT_SOURCE}")
    _velmorant_take_uplot_tarball("${VELMORANT_UPLOT_SOURCE}")
  else()
    message(FATAL_ERROR "VELMORANT_UPLOT_SOURCE: no such directory or file: "
      "${VELMORANT_UPLOT_SOURCE}")
  endif()
  set(_uplot_origin "${VELMORANT_UPLOT_SOURCE}")
elseif(VELMORANT_NPM)
  _velmorant_fetch_uplot()
  set(_uplot_origin "the npm registry (npm ci)")
else()
  set(_uplot_missing "npm was not found (Debian: apt-get install npm)")
endif()

if(_uplot_dir)
  set(VELMORANT_REPORT ON)
  message(STATUS "velmorant report: ${_uplot} from ${_uplot_origin}")
else()
  set(VELMORANT_REPORT OFF)
  # Compiled into `velmorant report`, which says it instead of writing a page.
  string(CONCAT VELMORANT_REPORT_MISSING "built without ${_uplot}, which neither "
    "VELMORANT_UPLOT_SOURCE nor the npm registry gave at configure time: configure again with "
    "-DVELMORANT_UPLOT_SOURCE=DIR or uplot-${VELMORANT_UPLOT_VERSION}.tgz, or with the registry "
    "reachable")
  message(WARNING "velmorant report is left out of this build; everything else is built.\n"
    "${_uplot_missing}\n"
    "To build the report, configure again with the npm registry reachable, or give the library "
    "with -DVELMORANT_UPLOT_SOURCE=PATH: the uplot package's directory (a node_modules/uplot), or "
    "its npm tarball uplot-${VELMORANT_UPLOT_VERSION}.tgz, which "
    "`npm pack uplot@${VELMORANT_UPLOT_VERSION}` writes on a machine that reaches the registry.")
  return()
endif()

set(VELMORANT_UPLOT_DIR ${_uplot_dir})
set(VELMORANT_UPLOT_JS ${_uplot_dir}/dist/uPlot.iife.min.js)
set(VELMORANT_UPLOT_CSS ${_uplot_dir}/dist/uPlot.min.css)
set(VELMORANT_UPLOT_LICENSE ${_uplot_dir}/LICENSE)
set(VELMORANT_REPORT_ASSETS_SOURCE ${_report_build}/ReportAssets.cpp)

add_custom_command(
  OUTPUT ${VELMORANT_REPORT_ASSETS_SOURCE}
  COMMAND ${CMAKE_COMMAND}
          -DOUTPUT=${VELMORANT_REPORT_ASSETS_SOURCE}
          -DUPLOT_JS=${VELMORANT_UPLOT_JS}
          -DUPLOT_CSS=${VELMORANT_UPLOT_CSS}
          -DUPLOT_LICENSE=${VELMORANT_UPLOT_LICENSE}
          -DTEMPLATE=${_report_source}/template.html
          -P ${_report_source}/EmbedAssets.cmake
  DEPENDS ${VELMORANT_UPLOT_JS} ${VELMORANT_UPLOT_CSS} ${VELMORANT_UPLOT_LICENSE}
          ${_report_source}/template.html ${_report_source}/EmbedAssets.cmake
  COMMENT "Embedding the report assets"
  VERBATIM)
add_custom_target(velmorant_report_assets DEPENDS ${VELMORANT_REPORT_ASSETS_SOURCE})
