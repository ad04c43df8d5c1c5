# the offline assessor (tools/local-assessor), built as build/scamscope-assessor
add_executable(scamscope-assessor tools/local-assessor/main.cpp)
target_link_libraries(scamscope-assessor PRIVATE scamscope_core)
