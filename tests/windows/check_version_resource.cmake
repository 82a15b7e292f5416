# cmake -DDLL=... -DVERSION_STRING=... -DVERSION_NUMBERS=a,b,c,d -P check_version_resource.cmake
# The DLL carries the version resource that Windows Explorer and the host application show: the
# fixed file and product version numbers, and FileVersion, ProductVersion and FileDescription
# strings, the versions reading VERSION_STRING.
file(READ ${DLL} dll HEX)
string(TOLOWER "${dll}" dll)

# A string as the resource stores it: UTF-16LE (the strings here are ASCII), then its NUL.
function(utf16 text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} "${hex}0000" PARENT_SCOPE)
endfunction()
# A 32-bit number little-endian, as hex.
function(le32 value out)
  math(EXPR value "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" value "${value}")
  string(LENGTH "${value}" n)
  while(n LESS 8)
    string(PREPEND value "0")
    math(EXPR n "${n} + 1")
  endwhile()
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" value "${value}")
  string(TOLOWER "${value}" value)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# VS_FIXEDFILEINFO: signature, structure version, then file and product version, high and low.
string(REPLACE "," ";" numbers "${VERSION_NUMBERS}")
list(GET numbers 0 major)
list(GET numbers 1 minor)
list(GET numbers 2 patch)
list(GET numbers 3 tweak)
le32("(${major} << 16) | ${minor}" high)
le32("(${patch} << 16) | ${tweak}" low)
set(fixed "bd04effe00000100${high}${low}${high}${low}")
string(FIND "${dll}" "${fixed}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${DLL}: no fixed version information for ${VERSION_NUMBERS}")
endif()

utf16("${VERSION_STRING}" version)
foreach(key FileVersion ProductVersion)
  utf16(${key} name)
  # The value follows its key after padding to a 4-byte boundary.
  string(REGEX MATCH "${name}(0000)?${version}" found "${dll}")
  if(NOT found)
    message(FATAL_ERROR "${DLL}: no ${key} \"${VERSION_STRING}\" in the version resource")
  endif()
endforeach()
utf16(FileDescription name)
string(REGEX MATCH "${name}(0000)?(([0-9a-f][1-9a-f]|[1-9a-f][0-9a-f])00)+0000" found "${dll}")
if(NOT found)
  message(FATAL_ERROR "${DLL}: no FileDescription in the version resource")
endif()
message(STATUS "${DLL}: version ${VERSION_STRING} (${VERSION_NUMBERS})")
