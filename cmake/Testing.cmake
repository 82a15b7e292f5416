include(GoogleTest)

# add_unit_test(name SOURCES a.cpp ... [LIBS lib ...]): one GoogleTest executable registered with
# CTest, its cases discovered when ctest runs.
function(add_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  usb2utmi_warnings(${name})
  target_link_libraries(${name} PRIVATE test_support ${ARG_LIBS} GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES ENVIRONMENT "USB2UTMI_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
