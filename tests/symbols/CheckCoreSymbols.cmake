# Fails when LIBRARY needs a symbol of the C++ runtime or of the C heap.
# Usage: cmake -DNM=<nm> -DLIBRARY=<archive> [-DALSO_FORBIDDEN=<regex;...>] -P CheckCoreSymbols.cmake
if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "NM and LIBRARY must be given")
endif()
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "no such library: ${LIBRARY}")
endif()

# Symbols that members of the archive need from outside it: undefined in some member and defined in
# none. Weak references count too: they resolve to the C++ runtime when it is linked.
execute_process(COMMAND "${NM}" --demangle "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed: ${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(undefined "")
set(defined "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ +[Uwv] (.+)$")
    list(APPEND undefined "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND defined "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES undefined)
if(defined)
  list(REMOVE_ITEM undefined ${defined})
endif()

set(forbidden
  "^__cxa_"
  "^__gxx_personality"
  "^_Unwind_"
  "std::"
  "^operator new"
  "^operator delete"
  "^typeinfo "
  "^vtable for __cxxabiv1::"
  "^(malloc|calloc|realloc|free)$"
  ${ALSO_FORBIDDEN})

set(found "")
foreach(symbol IN LISTS undefined)
  foreach(pattern IN LISTS forbidden)
    if(symbol MATCHES "${pattern}")
      list(APPEND found "${symbol}")
      message("forbidden symbol: ${symbol}")
      break()
    endif()
  endforeach()
endforeach()

list(LENGTH undefined checked)
if(found)
  list(LENGTH found count)
  message(FATAL_ERROR "${count} forbidden undefined symbol(s) in ${LIBRARY}")
endif()
list(JOIN undefined ", " needed)
message("${LIBRARY} needs ${checked} symbols from outside, none from the C++ runtime or the C heap: ${needed}")
