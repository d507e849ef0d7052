# Small plug-in libraries for the driver's tests and the examples, all in
# <build>/plugins: one without the bridge symbol, and the bridge built with
# several version words around the embedded interpreter's.
set(RUVEX_PLUGIN_DIR ${CMAKE_BINARY_DIR}/plugins)

string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ruvex_py_mm "${PYTHON_EMBED_VERSION}")
if(NOT _ruvex_py_mm)
  message(FATAL_ERROR "cannot read the embedded Python version from '${PYTHON_EMBED_VERSION}'")
endif()
set(_ruvex_py_major ${CMAKE_MATCH_1})
set(_ruvex_py_minor ${CMAKE_MATCH_2})
math(EXPR _ruvex_word_match "(${_ruvex_py_major} << 24) | (${_ruvex_py_minor} << 16)" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR _ruvex_word_ft "${_ruvex_word_match} | 0x8000" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR _ruvex_word_minor "(${_ruvex_py_major} << 24) | ((${_ruvex_py_minor} + 1) << 16)" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR _ruvex_word_low "${_ruvex_word_match} | 0x1" OUTPUT_FORMAT HEXADECIMAL)

add_library(ruvex_plugin_plain SHARED ${CMAKE_SOURCE_DIR}/tests/plugins/plain_plugin.c)
set(_ruvex_plugins ruvex_plugin_plain)
foreach(variant IN ITEMS match:${_ruvex_word_match} freethreaded:${_ruvex_word_ft}
                         otherminor:${_ruvex_word_minor} lowbits:${_ruvex_word_low})
  string(REPLACE ":" ";" pair ${variant})
  list(GET pair 0 suffix)
  list(GET pair 1 word)
  add_library(ruvex_bridge_${suffix} SHARED ${CMAKE_SOURCE_DIR}/tests/plugins/bridge_plugin.c)
  target_compile_definitions(ruvex_bridge_${suffix} PRIVATE RUVEX_BRIDGE_WORD=${word})
  list(APPEND _ruvex_plugins ruvex_bridge_${suffix})
endforeach()
set_target_properties(${_ruvex_plugins} PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${RUVEX_PLUGIN_DIR}
  C_VISIBILITY_PRESET hidden)

# The tests that load these by path: the bridge check and the end-to-end
# tests all of them, the start-up tests only the plain one.
foreach(test_target IN ITEMS test_cli test_bridge_check)
  if(TARGET ${test_target})
    add_dependencies(${test_target} ${_ruvex_plugins})
    target_compile_definitions(${test_target} PRIVATE RUVEX_PLUGIN_DIR="${RUVEX_PLUGIN_DIR}")
  endif()
endforeach()
foreach(test_target IN ITEMS test_compile_startup test_run test_shutdown)
  if(TARGET ${test_target})
    add_dependencies(${test_target} ruvex_plugin_plain)
    target_compile_definitions(${test_target} PRIVATE RUVEX_PLUGIN_DIR="${RUVEX_PLUGIN_DIR}")
  endif()
endforeach()
