# acquire: content acquisition (image text recognition; the page fetcher)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)

add_library(scamscope_acquire STATIC
  src/acquire/ocr.cpp)
scamscope_layer(scamscope_acquire)
target_link_libraries(scamscope_acquire PUBLIC scamscope_platform PRIVATE PkgConfig::TESSERACT)

list(APPEND SCAMSCOPE_UNIT_TEST_SOURCES
  tests/unit/ocr_test.cpp)
