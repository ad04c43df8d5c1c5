# Checks that every #include of a layer's header in src/ and tools/ points down the layer
# graph. Run as part of the build (target scamscope_layer_check, see cmake/layers.cmake):
#   cmake -DROOT=<source dir> -P cmake/check_layers.cmake
# A backward include is reported as "file: ..." and fails the build.
#
# Includes are written from src/ ("platform/json.hpp"). Each layer may include its own
# headers and those of the layers listed here (the whole way down); a file of an unknown
# folder under src/ is refused, so a new layer has to be entered here first.
cmake_minimum_required(VERSION 3.25)
set(Layers platform shell assess acquire checks protocol)
set(below_platform "")
set(below_shell platform)
set(below_assess platform)
set(below_acquire platform)
set(below_checks platform assess acquire)
set(below_protocol platform shell assess acquire checks)
set(below_main platform shell assess acquire checks protocol)   # src/main.cpp
set(below_tools platform shell)                                 # tools/

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "check_layers: pass -DROOT=<source dir>")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}"
  "${ROOT}/src/*.cpp" "${ROOT}/src/*.hpp" "${ROOT}/src/*.h"
  "${ROOT}/tools/*.cpp" "${ROOT}/tools/*.hpp" "${ROOT}/tools/*.h")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "check_layers: no sources under ${ROOT}/src or ${ROOT}/tools")
endif()

set(faults "")
foreach(file IN LISTS files)
  if(file STREQUAL "src/main.cpp")
    set(layer main)
  elseif(file MATCHES "^tools/")
    set(layer tools)
  elseif(file MATCHES "^src/([^/]+)/")
    set(layer "${CMAKE_MATCH_1}")
    if(NOT layer IN_LIST Layers)
      list(APPEND faults "${file}: src/${layer}/ is not a layer known to cmake/check_layers.cmake")
      continue()
    endif()
  else()
    list(APPEND faults "${file}: only main.cpp may sit at the top of src/")
    continue()
  endif()
  set(allowed ${layer} ${below_${layer}})
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([A-Za-z0-9_]+)/([^\">]*)[\">]")
      continue()
    endif()
    set(target "${CMAKE_MATCH_1}")
    if(NOT target IN_LIST Layers OR target IN_LIST allowed)
      continue()
    endif()
    string(REPLACE ";" ", " may "${below_${layer}}")
    if(may STREQUAL "")
      set(may "none")
    endif()
    list(APPEND faults
      "${file}: ${layer} must not include ${target}/${CMAKE_MATCH_2} (${layer} may include: ${may})")
  endforeach()
endforeach()

if(faults)
  list(LENGTH faults count)
  foreach(fault IN LISTS faults)
    message("${fault}")
  endforeach()
  message(FATAL_ERROR "${count} include(s) against the layer graph (cmake/check_layers.cmake)")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
