# Fails when LIB calls a C library function that changes state of the whole
# host process: the heap's trimming and tuning, the locale, the working
# folder, the file mode mask, the environment, or signal settings other than
# the SIGPIPE setting that the library puts back as the host had it
# (sigaction) and the masks of its own threads (pthread_sigmask).
# Usage: cmake -DLIB=<path> -DNM=<nm> -P CheckHostStateCalls.cmake
set(forbidden
    malloc_trim mallopt setlocale chdir fchdir umask putenv setenv unsetenv clearenv
    signal sigset sigignore bsd_signal sysv_signal sigprocmask)
include(${CMAKE_CURRENT_LIST_DIR}/DynamicSymbols.cmake)
vq_dynamic_symbol_lines(lines --undefined-only)
set(bad "")
set(imports 0)
foreach(line IN LISTS lines)
  string(REGEX MATCH "[^ ]+$" sym "${line}")
  string(REGEX REPLACE "@.*$" "" sym "${sym}")
  if(sym STREQUAL "")
    continue()
  endif()
  math(EXPR imports "${imports}+1")
  list(FIND forbidden "${sym}" at)
  if(NOT at EQUAL -1)
    list(APPEND bad "${sym}")
  endif()
endforeach()
if(imports EQUAL 0)
  message(FATAL_ERROR "no imported symbol found in ${LIB}")
endif()
if(bad)
  message(FATAL_ERROR "calls that change the host's process-wide state: ${bad}")
endif()
message(STATUS "${imports} imported symbols, none that changes the host's process-wide state")
