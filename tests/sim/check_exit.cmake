# Runs PROGRAM on SCENARIO and checks its exit status (EXPECT_RC) and that
# its standard error holds EXPECT_TEXT.
execute_process(COMMAND ${PROGRAM} --quiet ${SCENARIO}
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL EXPECT_RC)
  message(FATAL_ERROR "exit status ${rc}, expected ${EXPECT_RC}; stderr:\n${err}")
endif()
string(FIND "${err}" "${EXPECT_TEXT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "stderr lacks \"${EXPECT_TEXT}\":\n${err}")
endif()
