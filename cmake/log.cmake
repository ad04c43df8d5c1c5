# log area: the JSON writer, settings, host values and the service log
list(APPEND SCAMSCOPE_CORE_SOURCES
  src/platform/json.cpp
  src/platform/settings.cpp
  src/platform/host.cpp
  src/platform/log.cpp)
list(APPEND SCAMSCOPE_UNIT_TEST_SOURCES
  tests/unit/json_test.cpp
  tests/unit/settings_test.cpp
  tests/unit/log_test.cpp)
if(SCAMSCOPE_BUILD_BENCH)
  add_executable(bench_log bench/log_bench.cpp)
  target_link_libraries(bench_log PRIVATE scamscope_core benchmark::benchmark)
endif()
