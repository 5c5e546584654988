# Runs each simulator named after "--" on the command line
# (cmake -P SimulatorHelp.cmake -- PROGRAM...) with --help and with an
# unknown argument: the first prints the program's usage to standard output
# and exits with 0, the second prints it to standard error and exits with 2,
# both at once, without starting to serve. A program that starts serving
# instead runs into the time-out.
set(programs)
set(listed OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(n RANGE ${last})
  if(listed)
    list(APPEND programs "${CMAKE_ARGV${n}}")
  elseif(CMAKE_ARGV${n} STREQUAL "--")
    set(listed ON)
  endif()
endforeach()
if(NOT programs)
  message(FATAL_ERROR "no simulator named")
endif()
foreach(program IN LISTS programs)
  get_filename_component(name "${program}" NAME)
  execute_process(COMMAND "${program}" --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "${name} --help: exit ${rc}, expected 0\n${out}${err}")
  endif()
  if(NOT out MATCHES "^Usage: ${name} " OR NOT out MATCHES "--help +show this text")
    message(FATAL_ERROR "${name} --help printed no usage:\n${out}")
  endif()
  execute_process(COMMAND "${program}" --no-such-option RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 30)
  if(NOT rc STREQUAL "2")
    message(FATAL_ERROR "${name} --no-such-option: exit ${rc}, expected 2\n${out}${err}")
  endif()
  if(NOT err MATCHES "Usage: ${name} ")
    message(FATAL_ERROR "${name} --no-such-option printed no usage to standard error:\n${err}")
  endif()
  message(STATUS "${name}: usage printed")
endforeach()
