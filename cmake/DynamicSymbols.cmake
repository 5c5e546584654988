# vq_dynamic_symbol_lines(<out-var> <--defined-only|--undefined-only>): the
# lines nm prints for the dynamic symbols of LIB (with NM), as a list; a
# failing nm ends the script. Included by the symbol checks of the library.
function(vq_dynamic_symbol_lines out which)
  execute_process(COMMAND ${NM} -D ${which} ${LIB}
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()
