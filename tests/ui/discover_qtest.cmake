# Lists the test functions of one QtTest executable (its -functions output)
# and writes a CTest file that registers each as a test of its own, on the
# offscreen platform. Run after every build of the executable.
#
#   cmake -D TEST_EXECUTABLE=... -D TEST_PREFIX=... -D TEST_LISTING=... -P discover_qtest.cmake

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${TEST_EXECUTABLE} -functions
  OUTPUT_VARIABLE listed
  ERROR_VARIABLE noise
  RESULT_VARIABLE result
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} -functions failed (${result}):\n${listed}${noise}")
endif()

string(REPLACE "\n" ";" lines "${listed}")
set(content "# Written by discover_qtest.cmake from ${TEST_EXECUTABLE} -functions\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
    set(fn "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test(\"${TEST_PREFIX}${fn}\" \"${TEST_EXECUTABLE}\" \"${fn}\")\n"
      "set_tests_properties(\"${TEST_PREFIX}${fn}\" PROPERTIES ENVIRONMENT \"QT_QPA_PLATFORM=offscreen\" TIMEOUT 120)\n")
  endif()
endforeach()
file(WRITE "${TEST_LISTING}" "${content}")
