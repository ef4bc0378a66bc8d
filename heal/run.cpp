#include "heal/run.h"

#include "archive/support.h"

// Placeholder until the run frame lands.
int heal_main(int, char**) {
  program_name = "kesto_heal";
  return 1;
}
