# Copies the public headers into a tree under one namespaced root, so that a user's project
# includes them as <velmorant/host/Result.h>, and rewrites their includes of each other to that
# root. Inside the project they stay "host/Result.h".
# velmorant_namespace_headers(OUTPUT <dir> HEADERS <path relative to the source root>...)
function(velmorant_namespace_headers)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT" "HEADERS")
  foreach(header IN LISTS arg_HEADERS)
    set(source "${PROJECT_SOURCE_DIR}/${header}")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
    file(READ "${source}" text)
    string(REGEX REPLACE "#include \"(host|hostlink|motion|module|driver|client|embed)/"
      "#include \"velmorant/\\1/" text "${text}")
    # Written only when it changed, so a reconfigure leaves the copies' times alone.
    set(copy "${arg_OUTPUT}/velmorant/${header}")
    set(old "")
    if(EXISTS "${copy}")
      file(READ "${copy}" old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE "${copy}" "${text}")
    endif()
  endforeach()
endfunction()
