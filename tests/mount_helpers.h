// Helpers of the mount tests: the daemon started detached or in the
// foreground (through support/daemon.h, which also says whether FUSE can be
// used here), and an owner that always unmounts and reaps it.  The test process makes itself a child subreaper, so that a
// detached daemon (a grandchild) is reparented to it and can be waited for.
#pragma once
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/support.h"
#include "mount_solid.h"
#include "support/daemon.h"
#include "support/fixture.h"
#include "support/mount_table.h"

namespace mount_test {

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

using test_daemon::wait_for_exit;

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
    if (is_mounted(point)) test_daemon::unmount(point, false);
    return reap();
  }
  int reap() {
    if (pid < 0) return -1;
    const int status = test_daemon::reap(pid);
    pid = -1;
    return status;
  }
  void stop() {
    if (!point.empty() && is_mounted(point)) test_daemon::unmount(point, true);
    reap();
  }
  std::string log() const { return test_daemon::read_text(stderr_path); }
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
  test_daemon::Spawn daemon;
  daemon.argv = {KESTO_MOUNT_DAEMON, "-f"};
  daemon.argv.insert(daemon.argv.end(), args.begin(), args.end());
  daemon.cwd = cwd;
  daemon.stderr_path = stderr_path;
  d->point = point;
  d->stderr_path = stderr_path;
  d->pid = test_daemon::spawn(daemon);
  if (d->pid < 0) return false;
  const test_daemon::MountWait up = test_daemon::wait_for_mount(d->pid, [&] { return is_mounted(point); });
  if (up == test_daemon::MOUNT_CHILD_ENDED) d->pid = -1;  // reaped
  return up == test_daemon::MOUNT_UP;
}

}  // namespace mount_test
