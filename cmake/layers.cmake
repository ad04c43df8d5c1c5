# One library target per folder of src/, each linking exactly the layers below it:
#   platform  <-  shell
#   platform  <-  assess, acquire  <-  checks
#   shell, checks  <-  protocol  <-  main
# Common compile settings of every layer.
function(scamscope_layer name)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_features(${name} PUBLIC cxx_std_20)
endfunction()
