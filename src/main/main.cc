#include "main/startup.h"

// Command-line arguments are deliberately not read.
int main() { return postern::main_::run(); }
