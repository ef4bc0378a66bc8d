// Helpers of the mount tests: whether FUSE can be used here, the daemon
// started detached or in the foreground, and an owner that always unmounts
// and reaps it.  The test process makes itself a child subreaper, so that a
// detached daemon (a grandchild) is reparented to it and can be waited for.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/support.h"
#include "mount_solid.h"
#include "support/fixture.h"
#include "support/mount_table.h"

namespace mount_test {

// Empty when real mounts can be made here; else why not, in one line.
inline std::string fuse_unusable() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse: " + std::string(std::strerror(errno));
  if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0) return "not root and no fusermount3";
  return "";
}

#define SKIP_WITHOUT_FUSE()                                        \
  do {                                                             \
    const std::string why_ = mount_test::fuse_unusable();          \
    if (!why_.empty()) GTEST_SKIP() << "FUSE mounts unusable: " << why_; \
  } while (0)

using mount_table::MountLine;
using mount_table::mount_line;
inline bool is_mounted(const std::string& point) { return !mount_line(point).type.empty(); }

// A kesto_mount child of this process (adopted or not; not a zombie) whose
// last argument, taken from its working directory, is the mount point
// `point` (canonical); -1 when none.
inline pid_t find_daemon(const std::string& point) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::ifstream stat(dir + "/stat");
    std::string pid, comm, state, ppid;
    stat >> pid >> comm >> state >> ppid;
    if (state == "Z" || std::atoi(ppid.c_str()) != getpid()) continue;
    std::ifstream cmd(dir + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t pos = 0; pos < all.size();) {
      const size_t end = all.find('\0', pos);
      args.push_back(all.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    if (args.size() < 3) continue;
    const std::string& prog = args[0];
    if (prog.size() < 11 || prog.compare(prog.size() - 11, 11, "kesto_mount") != 0) continue;
    std::string where = args.back();
    if (where[0] != '/') {
      char cwd[4096] = {};
      if (readlink((dir + "/cwd").c_str(), cwd, sizeof cwd - 1) <= 0) continue;
      where = std::string(cwd) + "/" + where;
    }
    char* canon = canonical_path(where.c_str());
    const bool same = canon != nullptr && point == canon;
    std::free(canon);
    if (!same) continue;
    found = std::atoi(e->d_name);
    break;
  }
  closedir(d);
  return found;
}

// Waits up to 10 s for a child (or adopted grandchild) to end; its exit
// status, 128 + signal, or -1 when it did not end.
inline int wait_for_exit(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

inline bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A running daemon and its mount; the destructor unmounts (lazily when it
// must) and reaps the daemon, so no test leaves a mount behind.
struct Daemon {
  std::string point;  // canonical mount point
  pid_t pid = -1;
  std::string stderr_path;  // foreground daemons: their standard error
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { stop(); }
  // Unmounts; the daemon's exit status (-1 when it did not end).
  int unmount() {
    if (is_mounted(point)) umount2(point.c_str(), 0);
    return reap();
  }
  int reap() {
    if (pid < 0) return -1;
    int status = wait_for_exit(pid);
    if (status < 0) {
      kill(pid, SIGKILL);
      status = wait_for_exit(pid);
    }
    pid = -1;
    return status;
  }
  void stop() {
    if (!point.empty() && is_mounted(point)) umount2(point.c_str(), MNT_DETACH);
    reap();
  }
  std::string log() const {
    std::ifstream in(stderr_path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// Makes the test process a subreaper (once).
inline void adopt_daemons() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Runs kesto_mount detached with args (the last is the mount point), in cwd
// (empty: inherit).  The result of the invoking process; on success
// d->pid is the daemon and d->point the canonical mount point `point`.
inline fixture::RunResult mount_detached(Daemon* d, const std::vector<std::string>& args,
                                         const std::string& point, const std::string& cwd = "") {
  adopt_daemons();
  std::vector<std::string> argv = {KESTO_MOUNT_DAEMON};
  argv.insert(argv.end(), args.begin(), args.end());
  fixture::RunOptions o;
  o.cwd = cwd;
  fixture::RunResult r = fixture::run_program(argv, o);
  d->point = point;
  if (r.status == 0) d->pid = find_daemon(point);
  return r;
}

// Runs kesto_mount -f in the background with its standard error in a file,
// and waits until `point` is mounted.  False when it does not get mounted.
inline bool mount_foreground(Daemon* d, const std::vector<std::string>& args,
                             const std::string& point, const std::string& cwd,
                             const std::string& stderr_path) {
  adopt_daemons();
  std::vector<std::string> argv = {KESTO_MOUNT_DAEMON, "-f"};
  argv.insert(argv.end(), args.begin(), args.end());
  d->point = point;
  d->stderr_path = stderr_path;
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    if (err < 0 || null < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0)) _exit(120);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    std::vector<char*> c;
    for (std::string& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    execv(c[0], c.data());
    _exit(121);
  }
  d->pid = pid;
  return wait_until([&] { return is_mounted(point); });
}

}  // namespace mount_test
