# cmake -DNATIVE_DUMP=... -DNATIVE_PLUGIN=... -DWINDOWS_RUN=... -DWINDOWS_DUMP=... -DDLL=...
#       -DOUT=... -P compare_listings.cmake   (DLL: the DLL's Windows path)
# Writes the listing of the fixed sample set twice, once through the Linux library and once
# through the Windows DLL under Wine, and fails unless the two files are identical byte for byte.
foreach(required NATIVE_DUMP NATIVE_PLUGIN WINDOWS_DUMP)
  if(NOT EXISTS "${${required}}")
    message(FATAL_ERROR "${required} not found: ${${required}} (build the Linux configuration first)")
  endif()
endforeach()
set(linux_listing ${OUT}/listing-linux.txt)
set(windows_listing ${OUT}/listing-windows.txt)
# The Windows program sees the Linux file system as drive Z:.
string(REPLACE "/" "\\" windows_listing_arg "Z:${windows_listing}")
file(REMOVE ${linux_listing} ${windows_listing})

execute_process(COMMAND ${NATIVE_DUMP} ${NATIVE_PLUGIN} ${linux_listing} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the Linux listing run failed: ${result}")
endif()
separate_arguments(run UNIX_COMMAND "${WINDOWS_RUN}")
execute_process(COMMAND ${run} ${WINDOWS_DUMP} ${DLL} ${windows_listing_arg} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the Windows listing run failed: ${result}")
endif()

file(SIZE ${linux_listing} size)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${linux_listing} ${windows_listing}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  execute_process(COMMAND diff ${linux_listing} ${windows_listing} OUTPUT_VARIABLE difference)
  string(SUBSTRING "${difference}" 0 4000 difference)
  message(FATAL_ERROR "the listings differ:\n${difference}")
endif()
message(STATUS "identical listings, ${size} bytes: ${linux_listing} ${windows_listing}")
