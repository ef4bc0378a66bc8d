#include "support/eio_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/daemon.h"
#include "support/mount_table.h"

namespace eio_fs {
namespace {

bool mounted_at(const std::string& point) {
  return mount_table::mount_line(point).type == "fuse.eiofs";
}

}  // namespace

bool EioMount::mount(const std::string& file, const std::string& point, const Options& options,
                     std::string* why) {
  unmount();
  mkdir(point.c_str(), 0755);
  char canon[PATH_MAX];
  if (realpath(point.c_str(), canon) == nullptr) {
    if (why != nullptr) *why = point + ": " + std::strerror(errno);
    return false;
  }
  point_ = canon;
  const size_t slash = file.rfind('/');
  served_ = point_ + "/" + (slash == std::string::npos ? file : file.substr(slash + 1));
  stderr_path_ = point_ + ".eiofs-stderr";

  test_daemon::Spawn daemon;
  daemon.argv = {KESTO_EIOFS_EXE};
  for (const Range& r : options.fail) {
    daemon.argv.push_back("--fail");
    daemon.argv.push_back(std::to_string(r.from) + ":" + std::to_string(r.to));
  }
  if (options.delay_ms > 0) {
    daemon.argv.push_back("--delay");
    daemon.argv.push_back(std::to_string(options.delay_ms));
  }
  if (!options.log.empty()) {
    daemon.argv.push_back("--log");
    daemon.argv.push_back(options.log);
  }
  daemon.argv.push_back(file);
  daemon.argv.push_back(point_);
  daemon.stderr_path = stderr_path_;
  // The daemon unmounts and ends when the test process dies, however it dies.
  daemon.end_with_parent = true;
  const pid_t pid = test_daemon::spawn(daemon);
  if (pid < 0) {
    if (why != nullptr) *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;
  switch (test_daemon::wait_for_mount(pid_, [&] { return mounted_at(point_); })) {
    case test_daemon::MOUNT_UP: return true;
    case test_daemon::MOUNT_CHILD_ENDED:
      pid_ = -1;
      if (why != nullptr) *why = "kesto_eiofs ended: " + test_daemon::read_text(stderr_path_);
      return false;
    case test_daemon::MOUNT_TIMED_OUT: break;
  }
  if (why != nullptr) *why = "not mounted within 10 s: " + test_daemon::read_text(stderr_path_);
  unmount();
  return false;
}

void EioMount::unmount() {
  if (!point_.empty() && mounted_at(point_) && test_daemon::unmount(point_, false) != 0)
    test_daemon::unmount(point_, true);
  if (pid_ > 0) {
    test_daemon::reap(pid_);
    pid_ = -1;
  }
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

std::vector<std::pair<uint64_t, uint64_t>> failed_reads(const std::string& log) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(test_daemon::read_text(log));
  uint64_t offset = 0, size = 0;
  while (in >> offset >> size) out.emplace_back(offset, size);
  return out;
}

}  // namespace eio_fs
