// -R: damaged blocks rebuilt from the recovery record, in place.
// Not available yet: the mode is parsed and refused with status 1.
#include "archive/support.h"
#include "kesto/modes.h"

int repair_archive(const KestoOptions* opts) {
  (void)opts;
  print_err("%s: -R is not available yet\n", program_name);
  return 1;
}
