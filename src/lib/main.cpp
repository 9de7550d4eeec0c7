#include "lib/run.hpp"

// The launcher reads no command line.
int main() { sorvel::run(); }
