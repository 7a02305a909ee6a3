# Run by ctest (through the include file orv_add_test_suites() writes): lists
# the GoogleTest suites of one executable and adds one test per suite, each
# running that suite alone. The list is kept in ORV_SUITES_LIST_FILE and
# made again only when the executable is newer.

if(NOT EXISTS "${ORV_SUITES_EXECUTABLE}")
  # Not built yet: one failing test says so rather than none at all.
  add_test(NOT_BUILT_${ORV_SUITES_EXECUTABLE} "${ORV_SUITES_EXECUTABLE}")
  return()
endif()

if(NOT EXISTS "${ORV_SUITES_LIST_FILE}" OR "${ORV_SUITES_EXECUTABLE}" IS_NEWER_THAN "${ORV_SUITES_LIST_FILE}")
  execute_process(
    COMMAND "${ORV_SUITES_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${ORV_SUITES_WORKING_DIRECTORY}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ORV_SUITES_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}${errors}")
  endif()
  # Suite lines start in the first column and end with "." (a type or a
  # parameter may follow after "#"); test lines are indented.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  # Suites named "...Peer" or "...Peers" run real peer programs on loopback:
  # labelled peers (ctest -L peers, or -LE peers to leave them out).
  set(content "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
      set(suite "${CMAKE_MATCH_1}")
      set(labels "")
      if(suite MATCHES "Peers?$")
        set(labels " LABELS peers")
      endif()
      string(APPEND content
        "add_test([==[${suite}]==] [==[${ORV_SUITES_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==] --gtest_brief=1)\n"
        "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${ORV_SUITES_WORKING_DIRECTORY}]==]"
        " ENVIRONMENT \"${ORV_SUITES_ENVIRONMENT}\"${labels})\n")
    endif()
  endforeach()
  file(WRITE "${ORV_SUITES_LIST_FILE}" "${content}")
endif()
include("${ORV_SUITES_LIST_FILE}")
