# Compiles a locale into a directory of its own; LOCPATH then finds it. A
# failure leaves no locale and the test that needs it skips itself.
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(COMMAND ${LOCALEDEF} -i ${LOCALE_SOURCE} -f UTF-8 ${OUT_DIR}/${LOCALE_NAME}
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT EXISTS ${OUT_DIR}/${LOCALE_NAME}/LC_NUMERIC)
  message(STATUS "Locale ${LOCALE_NAME} could not be generated (localedef: ${result})")
endif()
