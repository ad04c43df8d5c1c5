# The page in a real browser (tests/browser: node's test runner, playwright-core driving
# Debian's chromium, axe-core) and the run command's own test. Without node, chromium or
# the npm packages these report "skipped" outside CI and fail in CI (CI set), where
# scripts/install-deps.sh and npm ci provide them.
if(SCAMSCOPE_BUILD_TESTS)
  find_program(SCAMSCOPE_NODE node)
  find_program(SCAMSCOPE_CHROMIUM chromium)
  if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "false")
    set(scamscope_missing_status 1)
  else()
    set(scamscope_missing_status 77)
  endif()
  if(SCAMSCOPE_NODE)
    add_test(NAME browser_tests COMMAND ${SCAMSCOPE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/run.mjs)
  else()
    add_test(NAME browser_tests COMMAND sh -c "echo 'the browser tests need node (apt-get install nodejs npm)'; exit ${scamscope_missing_status}")
  endif()
  set(scamscope_browser_env
    "SCAMSCOPE_BINARY=$<TARGET_FILE:scamscope>"
    "SCAMSCOPE_ASSESSOR_BINARY=$<TARGET_FILE:scamscope-assessor>"
    "SCAMSCOPE_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-results/browser")
  if(SCAMSCOPE_CHROMIUM)
    list(APPEND scamscope_browser_env "CHROMIUM=${SCAMSCOPE_CHROMIUM}")
  endif()
  # Screenshots of every state of the page land in test-results/browser of the build tree.
  set_tests_properties(browser_tests PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 ENVIRONMENT "${scamscope_browser_env}")
endif()

# scripts/run.sh with the binaries of this build: a taken port, the loopback default, the
# stop signals however it was started.
if(SCAMSCOPE_BUILD_TESTS)
  add_test(NAME run_command COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run/run_command_test.sh)
  # Alone: its waits are bounded in seconds, and a machine busy with the other tests made
  # them run out now and then.
  set_tests_properties(run_command PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE
    ENVIRONMENT "SCAMSCOPE_BUILD_DIR=$<TARGET_FILE_DIR:scamscope>")
endif()
