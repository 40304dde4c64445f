# cmake -DBINARY=<file> -DEXPECT=absent|present -DNAMES=<a,b,...> -P program_symbols.cmake
# Lists the demangled symbols of BINARY with nm and fails unless every name in NAMES is absent
# (the shipped program) or present (a test program, to prove the search finds them).
foreach(var BINARY EXPECT NAMES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "program_symbols.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND nm -C "${BINARY}" OUTPUT_VARIABLE symbols ERROR_VARIABLE nm_error
  RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "nm -C ${BINARY} gave no symbols (${nm_result}): ${nm_error}")
endif()

string(REPLACE "," ";" NAMES "${NAMES}")
set(wrong "")
foreach(name IN LISTS NAMES)
  string(FIND "${symbols}" "${name}::" at)
  if(EXPECT STREQUAL "absent" AND NOT at EQUAL -1)
    list(APPEND wrong "${name} is in ${BINARY}")
  elseif(EXPECT STREQUAL "present" AND at EQUAL -1)
    list(APPEND wrong "${name} is not in ${BINARY}")
  endif()
endforeach()
if(wrong)
  list(JOIN wrong "\n" wrong)
  message(FATAL_ERROR "${wrong}")
endif()
