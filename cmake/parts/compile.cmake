# The start-up tests of graph compilation run the binary with the plain plug-in.
if(TARGET test_compile_startup)
  add_dependencies(test_compile_startup ruvex_plugin_plain)
  target_compile_definitions(test_compile_startup PRIVATE RUVEX_PLUGIN_DIR="${CMAKE_BINARY_DIR}/plugins")
endif()
