# The trace through the plug-in where trace_test cannot start its host (the
# Windows build, under Wine): runs trace_test_host with the trace on, as the
# test's emulator, and checks the file it leaves. Every line is one JSON
# object; the session traces each kind of event and never a secret; the busy
# scenario's two threads write every line whole.
#   cmake -DHOST=... -DEMULATOR=... -DWORK_DIR=... -DVALUES=trace_test_values.h
#         -DBUSY_ROUNDS=N -P trace_under_emulator.cmake
# The secrets and the busy scenario's lines per round come from VALUES, which
# trace_test_host shares.
file(STRINGS "${VALUES}" secret_lines REGEX "^constexpr char k[A-Za-z]+\\[\\] = \"[^\"]+\";")
set(SECRETS)
foreach(line IN LISTS secret_lines)
  string(REGEX REPLACE ".*= \"([^\"]+)\".*" "\\1" secret "${line}")
  list(APPEND SECRETS "${secret}")
endforeach()
file(STRINGS "${VALUES}" busy_line REGEX "kBusyLinesPerRound = [0-9]+;")
string(REGEX REPLACE ".*= ([0-9]+).*" "\\1" BUSY_LINES_PER_ROUND "${busy_line}")
list(LENGTH SECRETS secret_count)
if(NOT secret_count EQUAL 4 OR NOT BUSY_LINES_PER_ROUND MATCHES "^[0-9]+$")
  message(FATAL_ERROR "cannot read the secrets and lines per round from ${VALUES}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run_host trace)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "VESTRA_TRACE=${trace}" ${EMULATOR} "${HOST}" ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "trace_test_host ${ARGN} exited with ${status}:\n${out}\n${err}")
  endif()
endfunction()

function(read_lines trace out_var)
  file(STRINGS "${trace}" lines ENCODING UTF-8)
  foreach(line IN LISTS lines)
    string(JSON type ERROR_VARIABLE bad TYPE "${line}")
    if(bad OR NOT type STREQUAL "OBJECT")
      message(FATAL_ERROR "not one JSON object: ${line}")
    endif()
  endforeach()
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

set(session "${WORK_DIR}/session.jsonl")
run_host("${session}" session)
read_lines("${session}" lines)
file(READ "${session}" text)
foreach(expected IN ITEMS "\"fn\":\"ISMS_Init\"" "\"fn\":\"ISMS_Login\"" "\"event\":\"lookup\""
                          "\"event\":\"catalogue\"" "\"op\":\"GetResourceList\"" "\"event\":\"preview_handle\""
                          "\"op\":\"StartPreview\"" "\"op\":\"ControlPtz\"" "\"op\":\"StopPreview\"" "\"op\":\"Logout\"")
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the session's trace lacks ${expected}:\n${text}")
  endif()
endforeach()
foreach(secret IN LISTS SECRETS)
  string(FIND "${text}" "${secret}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the trace holds the secret ${secret}")
  endif()
endforeach()

set(busy "${WORK_DIR}/busy.jsonl")
run_host("${busy}" busy ${BUSY_ROUNDS})
read_lines("${busy}" lines)
list(LENGTH lines count)
math(EXPR expected "2 * ${BUSY_ROUNDS} * ${BUSY_LINES_PER_ROUND}")
if(NOT count EQUAL expected)
  message(FATAL_ERROR "the busy scenario traced ${count} lines, not ${expected}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
