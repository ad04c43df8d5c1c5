# static_files area: sources, tests and benchmarks
list(APPEND SCAMSCOPE_CORE_SOURCES
  src/shell/mime_types.cpp
  src/shell/static_files.cpp)
list(APPEND SCAMSCOPE_UNIT_TEST_SOURCES
  tests/unit/static_files_test.cpp)
list(APPEND SCAMSCOPE_SERVICE_TEST_SOURCES
  tests/service/static_test.cpp)
