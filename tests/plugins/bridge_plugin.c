/* A plug-in library with a Python bridge that reports RUVEX_BRIDGE_WORD. */
#include <stdint.h>

#ifndef RUVEX_BRIDGE_WORD
#error "RUVEX_BRIDGE_WORD must be defined"
#endif

__attribute__((visibility("default"))) uint32_t ruvex_python_bridge_abi(void) {
  return (uint32_t)(RUVEX_BRIDGE_WORD);
}
