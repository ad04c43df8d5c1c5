# One library target per folder of src/, each linking exactly the layers below it:
#   platform  <-  shell
#   platform  <-  assess, acquire  <-  checks
#   shell, checks  <-  protocol  <-  main
# tools/ may use platform and shell. Every include directory is src/, so the links alone do
# not stop an include that points the wrong way: cmake/check_layers.cmake checks each
# `#include "layer/..."` against this graph before anything compiles, and a backward include
# fails the build.
add_custom_target(scamscope_layer_check ALL
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
  COMMENT "Checking includes against the layer graph"
  VERBATIM)

# Common settings of every layer and tool target.
function(scamscope_layer name)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_features(${name} PUBLIC cxx_std_20)
  add_dependencies(${name} scamscope_layer_check)
endfunction()

if(SCAMSCOPE_BUILD_TESTS)
  # The check itself refuses a tree with a backward include.
  add_test(NAME layer_check_refuses_backward_include
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}/tests/data/layers/backward
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
  set_tests_properties(layer_check_refuses_backward_include PROPERTIES
    PASS_REGULAR_EXPRESSION "src/shell/route.hpp: shell must not include checks/result.hpp"
    TIMEOUT 60)
endif()
