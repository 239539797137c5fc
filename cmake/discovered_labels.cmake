# More than one label for tests that gtest_discover_tests finds at build time.
# A list of labels does not survive the trip through its PROPERTIES, so they
# go on in a script that CTest reads once the discovered tests are known:
#   gtest_discover_tests(... TEST_LIST some_cases ...)
#   label_discovered_tests(some_cases e2e memcheck)
# Call it after gtest_discover_tests: CTest reads the scripts in the order
# they were added, and the list is filled by the discovery's own.
function(label_discovered_tests test_list)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${test_list}_labels.cmake)
  file(WRITE ${script} "if(${test_list})\n"
    "  set_tests_properties(\${${test_list}} PROPERTIES LABELS \"${ARGN}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
