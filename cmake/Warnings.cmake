option(USB2UTMI_WERROR "Treat warnings as errors" OFF)

# The project's warning set, applied per target.
function(usb2utmi_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wformat=2 -Wcast-align
    -Wundef -Wold-style-cast)
  if(USB2UTMI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
