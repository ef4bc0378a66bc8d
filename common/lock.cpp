// The archive lock and the refusal that names a live mount.
#include "common/lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/file.h>
#include <sys/stat.h>

#include "archive/support.h"
#include "common/display.h"
#include "common/mount.h"

// flock locks the open file, so a run that opened the archive just before
// another run renamed a new archive over it would otherwise hold a lock on
// the old, unlinked file and work on stale content.
bool still_at_path(int fd, const char* path) {
  struct stat open_st;
  struct stat path_st;
  if (fstat(fd, &open_st) != 0 || stat(path, &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

void report_locked(const char* resolved, const char* activity) {
  char* mount_point = nullptr;
  if (find_archive_mount(resolved, &mount_point) == 1) {
    print_err("%s: %s is mounted on %s; unmount it before %s (%s under a live mount "
              "would corrupt the daemon's in-memory index)\n",
              program_name, display_path(resolved).c_str(), display_path(mount_point).c_str(), activity,
              activity);
    std::free(mount_point);
    return;
  }
  std::free(mount_point);
  print_err("%s: %s is locked by another process; %s refused\n", program_name,
            display_path(resolved).c_str(),
            activity);
}

int lock_archive(int fd, const char* resolved, const char* activity) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      report_locked(resolved, activity);
    else
      print_err("%s: cannot lock %s: %s\n", program_name, display_path(resolved).c_str(),
                std::strerror(errno));
    return 2;
  }
  if (!still_at_path(fd, resolved)) {
    report_locked(resolved, activity);
    return 2;
  }
  return 0;
}
