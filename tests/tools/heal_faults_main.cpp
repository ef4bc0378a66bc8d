// The main of kesto_heal_faults: the tool healing with one thread, so that
// its reads and writes come in one fixed order for the fault hooks.
#include "heal/run.h"

int main(int argc, char** argv) {
  const HealTuning one_thread{1, 0};
  return heal_main(argc, argv, &one_thread);
}
