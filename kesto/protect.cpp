// -P: the recovery record, added or renewed in place.
// Not available yet: the mode is parsed and refused with status 1.
#include "archive/support.h"
#include "kesto/modes.h"

int protect_archive(const KestoOptions* opts) {
  (void)opts;
  print_err("%s: -P is not available yet\n", program_name);
  return 1;
}
