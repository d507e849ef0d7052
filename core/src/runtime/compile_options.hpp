#pragma once
// What a graph compilation takes from outside the graph file. The driver
// fills it once (RUVEX_DISABLE_ARG_TEMPLATES is read there), so compilation
// reads no environment of its own.
namespace ruvex_core::runtime {

struct CompileOptions {
  // Argument templates off for every node.
  bool disable_arg_templates = false;
};

}  // namespace ruvex_core::runtime
