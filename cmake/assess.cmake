# assess: prompt templates, the model client and risk score extraction
add_library(scamscope_assess STATIC
  src/assess/error.cpp
  src/assess/model_client.cpp
  src/assess/prompts.cpp
  src/assess/risk_score.cpp)
scamscope_layer(scamscope_assess)
target_link_libraries(scamscope_assess PUBLIC scamscope_platform)

list(APPEND SCAMSCOPE_UNIT_TEST_SOURCES
  tests/unit/prompts_test.cpp
  tests/unit/risk_score_test.cpp)
list(APPEND SCAMSCOPE_SERVICE_TEST_SOURCES
  tests/service/model_client_test.cpp)
if(SCAMSCOPE_BUILD_BENCH)
  add_executable(bench_risk_score bench/risk_score_bench.cpp)
  target_link_libraries(bench_risk_score PRIVATE scamscope_assess benchmark::benchmark benchmark::benchmark_main)
endif()
