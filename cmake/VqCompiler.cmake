# Compiler launcher, warnings and sanitizer flags shared by every target.

find_program(VQ_CCACHE ccache)
if(VQ_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${VQ_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VQ_CCACHE})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Compressed debug sections: a sanitizer build links the whole library into
# every test program, and line tables are a third of each object. The
# sanitizers' symbolizer and gdb read compressed sections.
add_compile_options(-gz)
add_link_options(-gz)

if(VQ_SANITIZE AND VQ_TSAN)
  message(FATAL_ERROR "VQ_SANITIZE and VQ_TSAN are exclusive")
endif()
if(VQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(VQ_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VQ_SANITIZE OR VQ_TSAN)
  # Sanitizer metadata is mostly pointers; in a position-independent program
  # each one becomes a load-time relocation, a quarter of every test binary.
  # The tests gain nothing from address randomisation, so they link as fixed-
  # address programs (the objects stay PIC for the shared library).
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()
