// The test daemons (the mount daemon in the foreground, the EIO test file
// system): started by fork and exec with their standard error in a file,
// waited for until their mount appears, and reaped whatever happened; and
// whether FUSE mounts can be made here at all.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace test_daemon {

// Empty when FUSE mounts can be made here; else why not, in one line.
std::string fuse_unusable();

// Skips the test, in one line, where FUSE mounts cannot be made.
#define SKIP_WITHOUT_FUSE()                                                \
  do {                                                                     \
    const std::string why_ = test_daemon::fuse_unusable();                 \
    if (!why_.empty()) GTEST_SKIP() << "FUSE mounts unusable: " << why_; \
  } while (0)

struct Spawn {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string cwd;                // empty: inherit
  std::string stderr_path;        // its standard error; stdin and stdout are /dev/null
  bool end_with_parent = false;   // SIGTERM to it when the test process dies
};
// Starts it; its pid, or -1 with errno when fork fails.
pid_t spawn(const Spawn& s);

enum MountWait { MOUNT_UP = 1, MOUNT_CHILD_ENDED = 0, MOUNT_TIMED_OUT = -1 };
// Waits up to 10 s until mounted() holds.  MOUNT_CHILD_ENDED when the child
// ended first (it is reaped then); MOUNT_TIMED_OUT when neither happened.
MountWait wait_for_mount(pid_t pid, const std::function<bool()>& mounted);

// Waits up to 10 s for a child (or an adopted grandchild) to end; its exit
// status, 128 + signal, or -1 when it did not end.
int wait_for_exit(pid_t pid);
// wait_for_exit, and SIGKILL and another wait when it did not end.
int reap(pid_t pid);

// Unmounts point: umount2 as root (MNT_DETACH when lazy), else
// fusermount3 -u (-z when lazy).  0, or -1 when it is still mounted there.
int unmount(const std::string& point, bool lazy);

// The whole text of a file; "" when it cannot be read.
std::string read_text(const std::string& path);

}  // namespace test_daemon
