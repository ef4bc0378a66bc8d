// The test file system with unreadable byte ranges (tests/tools/eiofs.cpp):
// a file served read-only through FUSE, whose reads that touch chosen ranges
// fail with EIO.  EioMount owns the mount: its destructor unmounts and reaps
// the daemon whatever happened in the test, and the daemon also unmounts
// when the test process dies.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.h"

namespace eio_fs {

// Bytes [from, to) of the served file.
struct Range {
  uint64_t from, to;
};

struct Options {
  std::vector<Range> fail;  // unreadable ranges
  int delay_ms = 0;         // each failing read waits this long first
  std::string log;          // non-empty: one line "OFFSET SIZE" per failing read
};

// Tests that mount it skip with SKIP_WITHOUT_FUSE() (support/daemon.h).

class EioMount {
 public:
  EioMount() = default;
  EioMount(const EioMount&) = delete;
  EioMount& operator=(const EioMount&) = delete;
  ~EioMount() { unmount(); }

  // Serves `file` on the directory `point` (made when missing).  False, with
  // the daemon's complaint in *why, when it is not mounted within 10 s.
  bool mount(const std::string& file, const std::string& point, const Options& options,
             std::string* why = nullptr);
  // The served file: POINT/<base name of the file>.
  const std::string& path() const { return served_; }
  // Unmounts and reaps the daemon; harmless when nothing is mounted.
  void unmount();

 private:
  std::string point_, served_, stderr_path_;
  pid_t pid_ = -1;
};

// The failing reads the daemon logged: (offset, size) pairs, in order.
std::vector<std::pair<uint64_t, uint64_t>> failed_reads(const std::string& log);

}  // namespace eio_fs
