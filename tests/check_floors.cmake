# cmake -DSOURCE_DIR=... -P check_floors.cmake
# The plug-in is built in floors, each including only itself and the floors below it:
#   usb/               USB 2.0 facts, standing alone
#   host/              the host interface
#   layers/words/      layer 1, on host/ and usb/
#   layers/packets/    layer 2, on layer 1
#   layers/transfers/  layer 3, on layer 2
#   plugin/            the entry point and the registration, on all of the above
# None of them reaches the tools (app/) or the tests. Fails naming every include that breaks this.
set(floors usb host layers/words layers/packets layers/transfers plugin)
set(allowed_usb usb/)
set(allowed_host host/)
set(allowed_layers/words host/ usb/ layers/words/)
set(allowed_layers/packets ${allowed_layers/words} layers/packets/)
set(allowed_layers/transfers ${allowed_layers/packets} layers/transfers/)
set(allowed_plugin ${allowed_layers/transfers} plugin/)
# The first folders of the tree's own headers; an angle-bracket include of these counts too.
set(project_folders app bench fuzz host layers plugin tests usb)
list(JOIN project_folders "|" project_pattern)

set(broken "")
foreach(floor IN LISTS floors)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${floor}/*.h ${SOURCE_DIR}/${floor}/*.cpp)
  if(NOT sources)
    list(APPEND broken "${floor}/: no sources found")
  endif()
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
      if(line MATCHES "include[ \t]*<" AND NOT header MATCHES "^(${project_pattern})/")
        continue()  # a system or library header
      endif()
      set(ok FALSE)
      foreach(prefix IN LISTS allowed_${floor})
        string(FIND "${header}" "${prefix}" at)
        if(at EQUAL 0)
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        list(APPEND broken "${source} includes ${header}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(broken)
  list(JOIN broken "\n  " text)
  message(FATAL_ERROR "includes across the plug-in's floors:\n  ${text}")
endif()
message(STATUS "every include of ${floors} stays on its floor or below")
