# Lists the test functions of one QtTest executable (its -functions output)
# and writes a CTest file that registers each as a test of its own, on the
# offscreen platform. Run after every build of the executable.
#
#   cmake -D TEST_EXECUTABLE=... -D TEST_PREFIX=... -D TEST_LISTING=... [-D TEST_EMULATOR=...]
#         -P discover_qtest.cmake
#
# With an emulator (wine, for the Windows build) the executable runs under
# it. Wine hands no QT_* variable to the program, and without a console the
# program's plain text output goes to the debugger: the platform is given
# on the command line and the results go to standard output as TAP.

if(TEST_EMULATOR)
  set(run ${TEST_EMULATOR} ${TEST_EXECUTABLE})
  set(platform -platform offscreen)
  set(output -o -,tap)
else()
  set(run ${TEST_EXECUTABLE})
  set(platform)
  set(output)
endif()
macro(list_functions)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${run} ${platform} -functions
    OUTPUT_VARIABLE listed
    ERROR_VARIABLE noise
    RESULT_VARIABLE result
    TIMEOUT 60)
endmacro()
list_functions()
# A test without a GUI application takes no platform option.
if(platform AND NOT result EQUAL 0 AND "${listed}${noise}" MATCHES "Unknown option: '-platform'")
  set(platform)
  list_functions()
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} -functions failed (${result}):\n${listed}${noise}")
endif()

string(REPLACE "\r" "" listed "${listed}")
string(REPLACE "\n" ";" lines "${listed}")
list(JOIN run "\" \"" command)
set(arguments "")
foreach(argument IN LISTS platform output)
  string(APPEND arguments " \"${argument}\"")
endforeach()
set(content "# Written by discover_qtest.cmake from ${TEST_EXECUTABLE} -functions\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
    set(fn "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test(\"${TEST_PREFIX}${fn}\" \"${command}\" \"${fn}\"${arguments})\n"
      "set_tests_properties(\"${TEST_PREFIX}${fn}\" PROPERTIES ENVIRONMENT \"QT_QPA_PLATFORM=offscreen\" TIMEOUT 120)\n")
  endif()
endforeach()
file(WRITE "${TEST_LISTING}" "${content}")
