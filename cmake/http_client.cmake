# http_client area: the asynchronous HTTP(S) client, the model client, the fake model service
# that tests use, their tests and benchmarks
list(APPEND SCAMSCOPE_CORE_SOURCES
  src/platform/http_client.cpp
  src/assess/model_client.cpp)
list(APPEND SCAMSCOPE_SERVICE_TEST_SOURCES
  tests/service/fakes/fake_model.cpp
  tests/service/http_client_test.cpp
  tests/service/model_client_test.cpp)
if(SCAMSCOPE_BUILD_BENCH)
  add_executable(bench_http_client bench/http_client_bench.cpp tests/service/fakes/fake_model.cpp)
  target_include_directories(bench_http_client PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(bench_http_client PRIVATE scamscope_core benchmark::benchmark)
endif()
