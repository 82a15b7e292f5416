# cmake -DOBJDUMP=... -DDLL=... -P check_dll.cmake
# Reads the built DLL's own tables: it must export exactly one function, by the undecorated name
# PROTO_Interface (no leading underscore, no @N), and import from KERNEL32.dll and msvcrt.dll
# only, so that it loads on a bare Windows system (no libgcc_s_dw2-1.dll, no libstdc++-6.dll).
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${DLL}")
endif()

string(REGEX MATCH "Export Address Table[ \t]+([0-9a-fA-F]+)" _ "${dump}")
set(address_count "${CMAKE_MATCH_1}")
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${DLL}: no export name table")
endif()
string(SUBSTRING "${dump}" ${at} -1 tail)
string(REGEX MATCH "Table\n(([ \t]+\\[[ 0-9]+\\] [^\n]*\n)*)" _ "${tail}")
string(REGEX MATCHALL "\\] [^\n]+" names "${CMAKE_MATCH_1}")
list(TRANSFORM names REPLACE "^\\] " "")

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "^DLL Name: " "")

message(STATUS "${DLL}")
message(STATUS "exports (${address_count} in the address table): ${names}")
message(STATUS "imports: ${imports}")
if(NOT names STREQUAL "PROTO_Interface" OR NOT address_count STREQUAL "00000001")
  message(FATAL_ERROR "expected the one export PROTO_Interface, got: ${names}")
endif()
if(NOT imports STREQUAL "KERNEL32.dll;msvcrt.dll")
  message(FATAL_ERROR "expected imports KERNEL32.dll and msvcrt.dll only, got: ${imports}")
endif()
