# Fails when a file of the core includes against the order of its folders,
#   host <- hostlink <- motion <- module <- driver <- hosting,
# includes anything outside them, or when a .cpp does not open with a header of its own folder.
# Usage: cmake -DROOT=<source tree> -P CheckCoreLayering.cmake
if(NOT ROOT)
  message(FATAL_ERROR "ROOT must be given")
endif()

set(layers host hostlink motion module driver hosting)
set(faults "")
foreach(layer IN LISTS layers)
  list(FIND layers "${layer}" rank)
  file(GLOB sources RELATIVE "${ROOT}" "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    set(first "")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
      if(NOT first)
        set(first "${included}")
      endif()
      string(REGEX MATCH "^[^/]+" folder "${included}")
      list(FIND layers "${folder}" includedRank)
      if(includedRank EQUAL -1 OR NOT included MATCHES "/")
        list(APPEND faults "${source}: includes \"${included}\", which is outside the core")
      elseif(includedRank GREATER rank)
        list(APPEND faults "${source}: includes \"${included}\" against the order (${folder} builds on ${layer})")
      endif()
    endforeach()
    # A .cpp implements a header of its own folder and includes it first; one without any
    # project include (a runtime stub) has nothing to break.
    if(source MATCHES "\\.cpp$" AND first AND NOT first MATCHES "^${layer}/")
      list(APPEND faults "${source}: opens with \"${first}\", not a header of ${layer}/")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " listing)
  message(FATAL_ERROR "core layering broken:\n  ${listing}")
endif()
message(STATUS "core layering holds")
