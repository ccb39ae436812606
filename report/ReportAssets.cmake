# The chart library and the page template of `velmorant report`, compiled into the tool so that
# a report needs nothing at run time. npm runs in a copy in the build tree: the source tree never
# gets a node_modules.
#
# Defines VELMORANT_REPORT_ASSETS_SOURCE, the generated C++ file to compile.

find_program(VELMORANT_NPM npm)
if(NOT VELMORANT_NPM)
  message(FATAL_ERROR
    "npm not found: `velmorant report` embeds uPlot from the npm registry at build time. "
    "Install Node.js with npm (Debian: apt-get install npm) or set VELMORANT_NPM to its path.")
endif()

set(_report_source ${PROJECT_SOURCE_DIR}/report)
set(_report_build ${PROJECT_BINARY_DIR}/report)
set(_uplot_dist ${_report_build}/node_modules/uplot/dist)
set(VELMORANT_REPORT_ASSETS_SOURCE ${_report_build}/ReportAssets.cpp)
file(MAKE_DIRECTORY ${_report_build})

add_custom_command(
  OUTPUT ${_uplot_dist}/uPlot.iife.min.js ${_uplot_dist}/uPlot.min.css
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${_report_source}/package.json ${_report_source}/package-lock.json ${_report_build}
  COMMAND ${VELMORANT_NPM} ci --no-audit --no-fund --ignore-scripts
  # npm ci keeps the files' old times when nothing changed; the outputs must look new.
  COMMAND ${CMAKE_COMMAND} -E touch ${_uplot_dist}/uPlot.iife.min.js ${_uplot_dist}/uPlot.min.css
  WORKING_DIRECTORY ${_report_build}
  DEPENDS ${_report_source}/package.json ${_report_source}/package-lock.json
  COMMENT "npm ci: uPlot for velmorant report"
  VERBATIM)

add_custom_command(
  OUTPUT ${VELMORANT_REPORT_ASSETS_SOURCE}
  COMMAND ${CMAKE_COMMAND}
          -DOUTPUT=${VELMORANT_REPORT_ASSETS_SOURCE}
          -DUPLOT_JS=${_uplot_dist}/uPlot.iife.min.js
          -DUPLOT_CSS=${_uplot_dist}/uPlot.min.css
          -DTEMPLATE=${_report_source}/template.html
          -P ${_report_source}/EmbedAssets.cmake
  DEPENDS ${_uplot_dist}/uPlot.iife.min.js ${_uplot_dist}/uPlot.min.css
          ${_report_source}/template.html ${_report_source}/EmbedAssets.cmake
  COMMENT "Embedding the report assets"
  VERBATIM)
