#include "heal/run.h"

// Placeholder until the run frame lands.
int heal_run(const HealOptions*) { return 2; }
