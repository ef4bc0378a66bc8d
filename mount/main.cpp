#include "archive/support.h"
#include "mount/daemon.h"

int main(int argc, char** argv) {
  program_name = "kesto_mount";
  return daemon_main(argc, argv);
}
