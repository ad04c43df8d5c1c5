# socket area: sources, tests and benchmarks
list(APPEND SCAMSCOPE_CORE_SOURCES
  src/shell/message.cpp
  src/shell/result_encoder.cpp
  src/shell/socket.cpp
  src/shell/write_queue.cpp
  src/shell/ws_frame.cpp)
list(APPEND SCAMSCOPE_UNIT_TEST_SOURCES
  tests/unit/message_test.cpp
  tests/unit/result_encoder_test.cpp
  tests/unit/write_queue_test.cpp
  tests/unit/ws_frame_test.cpp)
list(APPEND SCAMSCOPE_SERVICE_TEST_SOURCES
  tests/service/ws_client.cpp
  tests/service/socket_test.cpp)

if(SCAMSCOPE_BUILD_BENCH)
  # heap bytes per idle connection, in process (see the file's head)
  add_executable(bench_ws_memory_probe bench/ws_memory_probe.cpp)
  target_link_libraries(bench_ws_memory_probe PRIVATE scamscope_core)
  # the endpoint with a check that answers at once (bench/ws-bench.md)
  add_executable(bench_ws_echo_server bench/ws_echo_server.cpp)
  target_link_libraries(bench_ws_echo_server PRIVATE scamscope_core)
  # open-loop latency of the check path at a fixed offered rate (bench/check-latency.sh)
  add_executable(bench_check_latency bench/check_latency.cpp)
  target_link_libraries(bench_check_latency PRIVATE scamscope_core)
endif()
