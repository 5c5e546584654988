# Compiler launcher, warnings and sanitizer flags shared by every target.

find_program(VQ_CCACHE ccache)
if(VQ_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${VQ_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VQ_CCACHE})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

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
