#include "support/eio_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/mount_table.h"

namespace eio_fs {
namespace {

bool mounted_at(const std::string& point) {
  return mount_table::mount_line(point).type == "fuse.eiofs";
}

// Waits up to 10 s for the child to end: its wait status, or -1.
int wait_child(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string unusable() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse: " + std::string(std::strerror(errno));
  if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0) return "not root and no fusermount3";
  return "";
}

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

  std::vector<std::string> argv = {KESTO_EIOFS_EXE};
  for (const Range& r : options.fail) {
    argv.push_back("--fail");
    argv.push_back(std::to_string(r.from) + ":" + std::to_string(r.to));
  }
  if (options.delay_ms > 0) {
    argv.push_back("--delay");
    argv.push_back(std::to_string(options.delay_ms));
  }
  if (!options.log.empty()) {
    argv.push_back("--log");
    argv.push_back(options.log);
  }
  argv.push_back(file);
  argv.push_back(point_);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The daemon unmounts and ends when the test process dies, however it dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(120);
    const int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    if (err < 0 || null < 0) _exit(120);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    std::vector<char*> c;
    for (std::string& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    execv(c[0], c.data());
    _exit(121);
  }
  if (pid < 0) {
    if (why != nullptr) *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;
  for (int i = 0; i < 1000; ++i) {
    if (mounted_at(point_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (why != nullptr) *why = "kesto_eiofs ended: " + slurp(stderr_path_);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (why != nullptr) *why = "not mounted within 10 s: " + slurp(stderr_path_);
  unmount();
  return false;
}

void EioMount::unmount() {
  if (!point_.empty() && mounted_at(point_)) {
    if (geteuid() == 0) {
      if (umount2(point_.c_str(), 0) != 0) umount2(point_.c_str(), MNT_DETACH);
    } else {
      const pid_t p = fork();
      if (p == 0) {
        execl("/usr/bin/fusermount3", "fusermount3", "-u", "-z", point_.c_str(), static_cast<char*>(nullptr));
        _exit(121);
      }
      if (p > 0) wait_child(p);
    }
  }
  if (pid_ > 0) {
    if (wait_child(pid_) < 0) {
      kill(pid_, SIGKILL);
      wait_child(pid_);
    }
    pid_ = -1;
  }
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

std::vector<std::pair<uint64_t, uint64_t>> failed_reads(const std::string& log) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(slurp(log));
  uint64_t offset = 0, size = 0;
  while (in >> offset >> size) out.emplace_back(offset, size);
  return out;
}

}  // namespace eio_fs
