# cmake -DMODULE=velmorant.ko -DOBJDUMP=objdump -DREADELF=readelf -P CheckMitigationSites.cmake
# Fails unless every return through the return thunk and every indirect branch through a retpoline
# thunk in the module is listed for the kernel to patch, and the module carries ORC data: one
# object that missed objtool leaves its sites unlisted, and its frames unwindable only as "?".
execute_process(COMMAND ${READELF} -S -W ${MODULE} OUTPUT_VARIABLE sections
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJDUMP} -dr ${MODULE} OUTPUT_VARIABLE code COMMAND_ERROR_IS_FATAL ANY)

# Each entry of a sites section is a 32-bit offset to one instruction.
function(site_count section out)
  if(sections MATCHES "${section}[ ]+PROGBITS[ ]+[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+)")
    math(EXPR count "0x${CMAKE_MATCH_1} / 4")
  else()
    set(count 0)
  endif()
  set(${out} ${count} PARENT_SCOPE)
endfunction()

function(branch_count pattern out)
  string(REGEX MATCHALL "R_X86_64_PLT32[ \t]+${pattern}" branches "${code}")
  list(LENGTH branches count)
  set(${out} ${count} PARENT_SCOPE)
endfunction()

site_count("\\.return_sites" return_sites)
branch_count("__x86_return_thunk" returns)
site_count("\\.retpoline_sites" retpoline_sites)
branch_count("__x86_indirect_thunk_r[a-z0-9]+" indirect_branches)
set(orc "no ORC data")
if(sections MATCHES "\\.orc_unwind ")
  set(orc "ORC data")
endif()
if(NOT return_sites EQUAL returns OR NOT retpoline_sites EQUAL indirect_branches
   OR orc STREQUAL "no ORC data")
  message(FATAL_ERROR "${MODULE}: ${return_sites} return sites for ${returns} returns through "
    "the thunk, ${retpoline_sites} retpoline sites for ${indirect_branches} indirect branches, "
    "${orc}")
endif()
message(STATUS "${MODULE}: ${return_sites} return sites, ${retpoline_sites} retpoline sites, ${orc}")
