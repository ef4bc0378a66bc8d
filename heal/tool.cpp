// Start-up of kesto_heal: program name first, then the CRC-32 table, then the
// command line; a command-line error ends the process with status 1.
#include <csignal>

#include "archive/checksum.h"
#include "archive/support.h"
#include "heal/cli.h"
#include "heal/run.h"

int heal_main(int argc, char** argv, const HealTuning* tuning) {
  program_name = "kesto_heal";
  // A write beyond the file-size limit must fail like any other write (the
  // temporary file is then removed), not kill the process mid-pass.
  std::signal(SIGXFSZ, SIG_IGN);
  crc32_init();
  HealOptions opts{};
  if (parse_heal_args(argc, argv, &opts) != 0) return 1;
  return heal_run(&opts, tuning);
}
