/*
 * Exits with the status heal_main returns, leaving tuning null for the pass's defaults.
 */
#include "heal/run.h"

int main(int argc, char** argv) { return heal_main(argc, argv); }
