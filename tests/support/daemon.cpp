#include "support/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/mount_table.h"

namespace test_daemon {
namespace {

constexpr int POLLS = 1000;  // of 10 ms: 10 s
void pause_a_poll() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::string fuse_unusable() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse: " + std::string(std::strerror(errno));
  if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0) return "not root and no fusermount3";
  return "";
}

pid_t spawn(const Spawn& s) {
  std::vector<std::string> argv = s.argv;
  std::vector<char*> c;
  for (std::string& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (s.end_with_parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(120);  // the parent died before the line above
  }
  const int err = open(s.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int null = open("/dev/null", O_RDWR);
  if (err < 0 || null < 0 || (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0)) _exit(120);
  dup2(null, 0);
  dup2(null, 1);
  dup2(err, 2);
  execv(c[0], c.data());
  _exit(121);
}

MountWait wait_for_mount(pid_t pid, const std::function<bool()>& mounted) {
  for (int i = 0; i < POLLS; ++i) {
    if (mounted()) return MOUNT_UP;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return MOUNT_CHILD_ENDED;
    pause_a_poll();
  }
  return MOUNT_TIMED_OUT;
}

int wait_for_exit(pid_t pid) {
  for (int i = 0; i < POLLS; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return exit_status(status);
    if (r < 0) return -1;
    pause_a_poll();
  }
  return -1;
}

int reap(pid_t pid) {
  int status = wait_for_exit(pid);
  if (status < 0) {
    kill(pid, SIGKILL);
    status = wait_for_exit(pid);
  }
  return status;
}

int unmount(const std::string& point, bool lazy) {
  if (geteuid() == 0) {
    umount2(point.c_str(), lazy ? MNT_DETACH : 0);
  } else {
    const pid_t p = fork();
    if (p == 0) {
      if (lazy)
        execl("/usr/bin/fusermount3", "fusermount3", "-u", "-z", point.c_str(), static_cast<char*>(nullptr));
      else
        execl("/usr/bin/fusermount3", "fusermount3", "-u", point.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    if (p > 0) wait_for_exit(p);
  }
  return mount_table::mount_line(point).type.empty() ? 0 : -1;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace test_daemon
