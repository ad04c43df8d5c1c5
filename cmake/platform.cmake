# platform: our thin layer over libraries (shared pieces; json and host are in log.cmake,
# settings in log.cmake, the HTTP client in http_client.cmake)
list(APPEND SCAMSCOPE_CORE_SOURCES
  src/platform/boost_impl.cpp
  src/platform/io_pool.cpp)
