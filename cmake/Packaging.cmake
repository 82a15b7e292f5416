# The Debian package: `cmake --build build --target package` makes usb2utmi_VERSION_ARCH.deb in
# the build folder, with utmihost, the plug-in library, the manual page, the bash completion and
# the README. Its dependencies are read from the libraries the binaries link (dpkg-shlibdeps),
# and named for those utmihost opens only when a command needs them (app/libraries), which
# dpkg-shlibdeps cannot see: the packages that hold them here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME usb2utmi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "USB 2.0 protocol decoder plug-in for UTMI captures, and its command-line host utmihost")
set(CPACK_PACKAGE_DESCRIPTION
    "A decoder plug-in for a logic-analyzer host application that lists the receive words, "
    "packets and control transfers of a USB 2.0 transceiver's UTMI receive interface, and "
    "utmihost, which runs the same plug-in on VCD captures (16-bit or 8-bit UTMI, ULPI), exports "
    "pcap and synthesizes traces from packet scripts and pcap files.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "usb2utmi developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_property(loaded_libraries GLOBAL PROPERTY USB2UTMI_LOADED_LIBRARIES)
find_program(DPKG_QUERY_EXECUTABLE dpkg-query)
set(loaded_packages "")
foreach(library IN LISTS loaded_libraries)
  set(owner "")
  if(DPKG_QUERY_EXECUTABLE)
    execute_process(COMMAND ${DPKG_QUERY_EXECUTABLE} -S ${library} OUTPUT_VARIABLE owner
      ERROR_QUIET)
  endif()
  string(REGEX MATCH "^[^:,]+" package "${owner}")
  if(NOT package)
    message(WARNING "no Debian package holds ${library}: the package will not depend on it")
    continue()
  endif()
  list(APPEND loaded_packages ${package})
endforeach()
list(REMOVE_DUPLICATES loaded_packages)
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${loaded_packages})
include(CPack)
