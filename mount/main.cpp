#include <malloc.h>

#include "archive/support.h"
#include "mount/daemon.h"

int main(int argc, char** argv) {
  program_name = "kesto_mount";
  // Decoded entries come and go in buffers of any size; a fixed threshold
  // (glibc's own grows with every large buffer freed) hands every buffer of
  // 256 KiB or more back to the system when it is freed, so that the
  // daemon's memory follows its cache instead of its history.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  return daemon_main(argc, argv);
}
