/*
 * Hands the command line to kesto_main and returns its result as the exit status.
 */
#include "kesto/modes.h"

int main(int argc, char** argv) { return kesto_main(argc, argv); }
