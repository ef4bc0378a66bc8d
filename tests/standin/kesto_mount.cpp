// A stand-in for the family's mount daemon, for tests: it parses the daemon's
// command line (-o/-e/-cache take a value, other -options and poly= stand
// alone, then ARCHIVE MOUNTPOINT), takes an exclusive lock on the archive the
// way the daemon does, prints "ready" and waits until it is killed.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* positional[2] = {nullptr, nullptr};
  int found = 0;
  for (int i = 1; i < argc && found < 2; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "-o") || !std::strcmp(a, "-e") || !std::strcmp(a, "-cache")) {
      ++i;
      continue;
    }
    if (a[0] == '-' || !std::strncmp(a, "poly=", 5)) continue;
    positional[found++] = a;
  }
  if (found < 2) {
    std::fprintf(stderr, "kesto_mount: usage: kesto_mount [options] ARCHIVE MOUNTPOINT\n");
    return 1;
  }
  const int fd = open(positional[0], O_RDONLY);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::perror("kesto_mount");
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
