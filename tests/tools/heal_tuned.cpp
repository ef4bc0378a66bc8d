// kesto_heal_tuned THREADS STREAM_FROM [kesto_heal arguments]: the tool with
// its pass run on THREADS workers (0: the online CPUs) and every entry of at
// least STREAM_FROM stored bytes streamed (0: the default).  The remaining
// arguments are the tool's own, with this program's name as the command.
#include <cstdio>
#include <cstdlib>

#include "heal/run.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kesto_heal_tuned THREADS STREAM_FROM [kesto_heal arguments]\n");
    return 1;
  }
  const HealTuning tuning{std::atoi(argv[1]), std::strtoull(argv[2], nullptr, 10)};
  argv[2] = argv[0];
  return heal_main(argc - 2, argv + 2, &tuning);
}
