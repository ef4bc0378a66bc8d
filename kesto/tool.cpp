// Start-up of kesto: program name first, then the CRC-32 table, then the
// command line (an error there ends the process with status 1, a list file
// that cannot be read with 2), then the mode.
#include <csignal>

#include "archive/checksum.h"
#include "archive/support.h"
#include "kesto/cli.h"
#include "kesto/modes.h"

int kesto_main(int argc, char** argv) {
  program_name = "kesto";
  crc32_init();
  // A write beyond the file-size limit then fails with EFBIG like any other
  // write error, so the temporary file is removed and the status is 2,
  // instead of the signal ending the process with the temporary file left.
  std::signal(SIGXFSZ, SIG_IGN);
  KestoOptions opts{};
  const int parsed = parse_kesto_args(argc, argv, &opts);
  int status = parsed == 2 ? 0 : (parsed == 3 ? 2 : 1);
  if (parsed == 0) {
    switch (opts.mode) {
      case KESTO_CREATE: status = create_archive(&opts); break;
      case KESTO_LIST: status = list_archive(&opts); break;
      case KESTO_TEST: status = test_archive(&opts); break;
      case KESTO_PROTECT: status = protect_archive(&opts); break;
      case KESTO_REPAIR: status = repair_archive(&opts); break;
      default: status = extract_archive(&opts); break;
    }
  }
  free_kesto_options(&opts);
  return status;
}
