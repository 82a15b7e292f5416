option(USB2UTMI_FUZZ "Build the libFuzzer targets (clang only; everything instrumented)" OFF)

if(USB2UTMI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "USB2UTMI_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Coverage feedback and the sanitizers for every object, libFuzzer's main for the targets only.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
