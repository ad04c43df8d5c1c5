# assess area: sources, tests and benchmarks
# (prompt templates, risk score extraction, and the script check that joins them)
list(APPEND SCAMSCOPE_CORE_SOURCES
  src/assess/prompts.cpp
  src/assess/risk_score.cpp
  src/checks/script_check.cpp)
list(APPEND SCAMSCOPE_UNIT_TEST_SOURCES
  tests/unit/prompts_test.cpp
  tests/unit/risk_score_test.cpp
  tests/unit/script_check_test.cpp)
list(APPEND SCAMSCOPE_SERVICE_TEST_SOURCES
  tests/service/script_check_test.cpp)

if(SCAMSCOPE_BUILD_BENCH)
  add_executable(bench_risk_score bench/risk_score_bench.cpp)
  target_link_libraries(bench_risk_score PRIVATE scamscope_core benchmark::benchmark benchmark::benchmark_main)
endif()
