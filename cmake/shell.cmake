# shell area: the HTTP layer, the WebSocket handshake checks, start-up and stop
list(APPEND SCAMSCOPE_CORE_SOURCES
  src/shell/http_server.cpp
  src/shell/websocket_upgrade.cpp
  src/shell/service.cpp)
list(APPEND SCAMSCOPE_UNIT_TEST_SOURCES
  tests/unit/websocket_upgrade_test.cpp)
list(APPEND SCAMSCOPE_SERVICE_TEST_SOURCES
  tests/service/harness.cpp
  tests/service/shell_test.cpp)
