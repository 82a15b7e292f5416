# The version every artefact reports: the project's VERSION, and, when the tree is a git checkout
# and git is at hand, what `git describe` says of it (read at configure time; a commit makes the
# next build configure again). Without git the version is the project's alone.
#   USB2UTMI_VERSION_STRING  e.g. "0.1" or "0.1 (git 6318580-dirty)"
#   USB2UTMI_VERSION_RC      the four numbers of a Windows version resource, e.g. "0,1,0,0"
set(USB2UTMI_GIT_DESCRIPTION "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} describe --tags --always --dirty
    OUTPUT_VARIABLE description RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed AND description)
    set(USB2UTMI_GIT_DESCRIPTION "${description}")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --path-format=absolute
        --git-path logs/HEAD
      OUTPUT_VARIABLE head_log RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed AND EXISTS "${head_log}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${head_log}")
    endif()
  endif()
endif()

set(USB2UTMI_VERSION_STRING "${PROJECT_VERSION}")
if(USB2UTMI_GIT_DESCRIPTION)
  string(APPEND USB2UTMI_VERSION_STRING " (git ${USB2UTMI_GIT_DESCRIPTION})")
endif()
set(USB2UTMI_VERSION_RC "")
foreach(part MAJOR MINOR PATCH TWEAK)
  set(number "${PROJECT_VERSION_${part}}")
  if(number STREQUAL "")
    set(number 0)
  endif()
  list(APPEND USB2UTMI_VERSION_RC ${number})
endforeach()
string(JOIN "," USB2UTMI_VERSION_RC ${USB2UTMI_VERSION_RC})
message(STATUS "usb2utmi ${USB2UTMI_VERSION_STRING}")
