#include "driver.hpp"

int main(int argc, char** argv) { return ruvex_driver::main_entry(argc, argv); }
