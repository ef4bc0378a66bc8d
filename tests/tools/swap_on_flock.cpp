// A preload library for tests: the first flock() of the process first
// renames the file named by KESTO_TEST_SWAP_FROM over KESTO_TEST_SWAP_TO,
// then locks.  It plays a concurrent run that replaces the archive between
// the tool's open and its lock, a window too short to hit by timing.
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

extern "C" int flock(int fd, int operation) {
  using FlockFn = int (*)(int, int);
  static const FlockFn real = reinterpret_cast<FlockFn>(dlsym(RTLD_NEXT, "flock"));
  static bool swapped = false;
  const char* from = std::getenv("KESTO_TEST_SWAP_FROM");
  const char* to = std::getenv("KESTO_TEST_SWAP_TO");
  if (!swapped && from != nullptr && to != nullptr) {
    swapped = true;
    if (std::rename(from, to) != 0) std::perror("swap_on_flock");
  }
  return real(fd, operation);
}
