// Fault hooks of the test variant kesto_heal_faults.  That program is the
// tool's own main and library linked with --wrap for fopen, fdopen, fread,
// fwrite, fsync, rename and mkstemp, so that every call of the tool goes through
// here first, and for pread and pwrite, which the pass uses; the real
// kesto_heal is linked without them and has no hooks.  This variant heals
// with one thread (see heal_faults_main.cpp), so the order of its reads and
// writes is fixed.
// Each hook does nothing unless its environment variable is set:
//
//   KESTO_FAULT_COUNT_FILE=path   at exit, write "<reads of the archive> <writes>"
//   KESTO_FAULT_KILL_AT_WRITE=n   SIGKILL at the n-th write to a file (fwrite
//                                 or pwrite), before it writes
//   KESTO_FAULT_KILL_AT=fsync|rename|renamed
//                                 SIGKILL before the commit, before the
//                                 rename, or just after the rename
//   KESTO_FAULT_READ_FAIL_AT=n    the n-th read (fread or pread) of the
//                                 archive (the first stream the run opens)
//                                 reads nothing and reports EIO
//   KESTO_FAULT_PAUSE=path        between the scan and the pass (at the
//                                 creation of the temporary file) create
//                                 path.ready, then wait until path exists
//   KESTO_FAULT_PAUSE_AT=write    with KESTO_FAULT_PAUSE: pause at the first
//                                 write to a file instead, once the
//                                 temporary file exists
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

extern "C" {
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fdopen(int fd, const char* mode);
size_t __real_fread(void* ptr, size_t size, size_t n, FILE* f);
size_t __real_fwrite(const void* ptr, size_t size, size_t n, FILE* f);
ssize_t __real_pread(int fd, void* buf, size_t count, off_t offset);
ssize_t __real_pwrite(int fd, const void* buf, size_t count, off_t offset);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_mkstemp(char* tmpl);
}

namespace {

FILE* archive_stream = nullptr;
long archive_reads = 0;
long writes = 0;

long env_number(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atol(v) : 0;
}

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

void write_counts() {
  const char* path = std::getenv("KESTO_FAULT_COUNT_FILE");
  if (path == nullptr) return;
  FILE* f = __real_fopen(path, "w");
  if (f == nullptr) return;
  std::fprintf(f, "%ld %ld\n", archive_reads, writes);
  std::fclose(f);
}

struct CountAtExit {
  CountAtExit() { std::atexit(write_counts); }
} count_at_exit;

void kill_self() { raise(SIGKILL); }

// Pauses where KESTO_FAULT_PAUSE_AT says ("mkstemp" when unset): makes
// GO.ready, then waits up to 30 s until GO exists.
void pause_at(const char* where) {
  const char* go = std::getenv("KESTO_FAULT_PAUSE");
  const char* at = std::getenv("KESTO_FAULT_PAUSE_AT");
  if (go == nullptr || std::strcmp(at != nullptr ? at : "mkstemp", where) != 0) return;
  const std::string ready = std::string(go) + ".ready";
  if (FILE* f = __real_fopen(ready.c_str(), "w")) std::fclose(f);
  for (int i = 0; i < 3000 && access(go, F_OK) != 0; ++i) usleep(10000);
}

}  // namespace

// The archive is opened through fdopen, the scan's own stream through fopen:
// the first stream of either kind is the archive stream.
extern "C" FILE* __wrap_fdopen(int fd, const char* mode) {
  FILE* f = __real_fdopen(fd, mode);
  if (archive_stream == nullptr) archive_stream = f;
  return f;
}

extern "C" FILE* __wrap_fopen(const char* path, const char* mode) {
  FILE* f = __real_fopen(path, mode);
  if (archive_stream == nullptr) archive_stream = f;
  return f;
}

extern "C" size_t __wrap_fread(void* ptr, size_t size, size_t n, FILE* f) {
  if (f == archive_stream && f != nullptr) {
    ++archive_reads;
    if (archive_reads == env_number("KESTO_FAULT_READ_FAIL_AT")) {
      errno = EIO;
      return 0;
    }
  }
  return __real_fread(ptr, size, n, f);
}

extern "C" ssize_t __wrap_pread(int fd, void* buf, size_t count, off_t offset) {
  if (archive_stream != nullptr && fd == fileno(archive_stream)) {
    ++archive_reads;
    if (archive_reads == env_number("KESTO_FAULT_READ_FAIL_AT")) {
      errno = EIO;
      return -1;
    }
  }
  return __real_pread(fd, buf, count, offset);
}

// Writes into memory streams (fileno -1) are not writes to a file.
extern "C" size_t __wrap_fwrite(const void* ptr, size_t size, size_t n, FILE* f) {
  if (fileno(f) >= 0) {
    ++writes;
    if (writes == 1) pause_at("write");
    if (writes == env_number("KESTO_FAULT_KILL_AT_WRITE")) kill_self();
  }
  return __real_fwrite(ptr, size, n, f);
}

extern "C" ssize_t __wrap_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  ++writes;
  if (writes == 1) pause_at("write");
  if (writes == env_number("KESTO_FAULT_KILL_AT_WRITE")) kill_self();
  return __real_pwrite(fd, buf, count, offset);
}

extern "C" int __wrap_fsync(int fd) {
  if (env_is("KESTO_FAULT_KILL_AT", "fsync")) kill_self();
  return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  if (env_is("KESTO_FAULT_KILL_AT", "rename")) kill_self();
  const int r = __real_rename(from, to);
  if (env_is("KESTO_FAULT_KILL_AT", "renamed")) kill_self();
  return r;
}

extern "C" int __wrap_mkstemp(char* tmpl) {
  pause_at("mkstemp");
  return __real_mkstemp(tmpl);
}
