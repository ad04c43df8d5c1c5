# protocol: the socket message protocol on top of the shell and the checks (decoding,
# dispatch by type, result encoding, the result sink of a connection)
add_library(scamscope_protocol STATIC
  src/protocol/message.cpp
  src/protocol/result_encoder.cpp
  src/protocol/socket.cpp)
scamscope_layer(scamscope_protocol)
target_link_libraries(scamscope_protocol PUBLIC scamscope_shell scamscope_checks)

list(APPEND SCAMSCOPE_UNIT_TEST_SOURCES
  tests/unit/message_test.cpp
  tests/unit/result_encoder_test.cpp)
list(APPEND SCAMSCOPE_SERVICE_TEST_SOURCES
  tests/service/ws_client.cpp
  tests/service/socket_test.cpp
  tests/service/robustness_test.cpp
  tests/service/replies_test.cpp)

if(SCAMSCOPE_BUILD_BENCH)
  # heap bytes per idle connection, in process (see the file's head)
  add_executable(bench_ws_memory_probe bench/ws_memory_probe.cpp)
  target_link_libraries(bench_ws_memory_probe PRIVATE scamscope_protocol)
  # the endpoint with a check that answers at once (bench/ws-bench.md)
  add_executable(bench_ws_echo_server bench/ws_echo_server.cpp)
  target_link_libraries(bench_ws_echo_server PRIVATE scamscope_protocol)
  # open-loop latency of the check path at a fixed offered rate (bench/check-latency.sh)
  add_executable(bench_check_latency bench/check_latency.cpp)
  target_link_libraries(bench_check_latency PRIVATE scamscope_protocol)
endif()
