# the offline assessor (tools/local-assessor), built as build/scamscope-assessor, with its
# evaluation command build/scamscope-eval
add_library(scamscope_assessor_lib STATIC
  tools/local-assessor/rules.cpp
  tools/local-assessor/link_scan.cpp
  tools/local-assessor/text_extract.cpp
  tools/local-assessor/handler.cpp
  tools/local-assessor/evaluation.cpp)
target_include_directories(scamscope_assessor_lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tools/local-assessor
  ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_features(scamscope_assessor_lib PUBLIC cxx_std_20)
target_link_libraries(scamscope_assessor_lib PUBLIC Boost::json)
add_dependencies(scamscope_assessor_lib scamscope_layer_check)

add_executable(scamscope-assessor tools/local-assessor/main.cpp)
target_link_libraries(scamscope-assessor PRIVATE scamscope_assessor_lib scamscope_shell)

add_executable(scamscope-eval tools/local-assessor/eval_main.cpp)
target_link_libraries(scamscope-eval PRIVATE scamscope_assessor_lib)

if(SCAMSCOPE_BUILD_TESTS)
  add_executable(assessor_tests
    tests/assessor/rules_test.cpp
    tests/assessor/handler_test.cpp
    tests/assessor/evaluation_test.cpp)
  # scamscope_core for the real prompt templates, which extraction must recognise
  target_link_libraries(assessor_tests PRIVATE scamscope_assessor_lib scamscope_core GTest::gtest GTest::gtest_main)
  target_compile_definitions(assessor_tests PRIVATE SCAMSCOPE_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(assessor_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  # the evaluation command itself, on the labelled sets
  add_test(NAME assessor_evaluation
    COMMAND scamscope-eval --min-auc 0.90 ${CMAKE_CURRENT_SOURCE_DIR}/tests/data/eval_messages.tsv
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/data/eval_holdout.tsv ${CMAKE_CURRENT_SOURCE_DIR}/tests/data/eval_unseen.tsv)
  set_tests_properties(assessor_evaluation PROPERTIES TIMEOUT 120)
endif()

if(SCAMSCOPE_BUILD_BENCH)
  add_executable(bench_assessor bench/assessor_bench.cpp)
  target_link_libraries(bench_assessor PRIVATE scamscope_assessor_lib benchmark::benchmark)
endif()

# end to end: the assessor process, and the service using it as its model
list(APPEND SCAMSCOPE_SERVICE_TEST_SOURCES tests/service/assessor_test.cpp)
