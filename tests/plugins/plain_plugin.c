/* A plug-in library without a Python bridge. */
int ruvex_plugin_answer(void) { return 42; }
