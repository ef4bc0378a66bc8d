// The run frame of kesto_heal.  The archive is resolved, opened and locked
// (an exclusive, non-blocking flock through the stream that the pass reads),
// scanned, and healed into a temporary file beside the target; the new file
// is finished, committed to stable storage, closed and renamed over the
// target in one step.  Every failure before the rename removes the temporary
// file, so the target is at every moment the old archive or the complete new
// one.  The lock is held until the very end of the run.
#include "heal/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/format.h"
#include "archive/scan.h"
#include "archive/support.h"
#include "heal/heal_pass.h"
#include "heal/mount.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct IndexOwner {
  ArchiveIndex* index;
  ~IndexOwner() { free_archive_index(index); }
};

// The report for a lock held elsewhere: the daemon's mount point when a
// kesto_mount serves this archive, else the plain refusal.
void report_locked(const char* resolved) {
  char* mount_point = nullptr;
  if (find_archive_mount(resolved, &mount_point) == 1) {
    print_err("%s: %s is mounted on %s; unmount it before healing (healing under a live mount "
              "would corrupt the daemon's in-memory index)\n",
              program_name, resolved, mount_point);
    std::free(mount_point);
    return;
  }
  std::free(mount_point);
  print_err("%s: %s is locked by another process; healing refused\n", program_name, resolved);
}

// Whether the open file is still the one at path.  flock locks the open
// file, so a run that opened the archive just before another run renamed a
// new archive over it would otherwise hold a lock on the old, unlinked file
// and heal stale content over the other run's result.
bool still_at_path(FILE* f, const char* path) {
  struct stat open_st;
  struct stat path_st;
  if (fstat(fileno(f), &open_st) != 0 || stat(path, &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Closes the temporary stream (if still open) and removes its file.
void discard_temp(File& temp, const char* temp_path) {
  temp.reset();
  std::remove(temp_path);
}

}  // namespace

char* path_dirname(const char* path) {
  const char* last = std::strrchr(path, '/');
  if (last == nullptr) return must_strdup(".");
  if (last == path) return must_strdup("/");
  const size_t length = static_cast<size_t>(last - path);
  char* dir = static_cast<char*>(must_alloc(length + 1));
  std::memcpy(dir, path, length);
  dir[length] = '\0';
  return dir;
}

FILE* open_temp_beside(const char* target, char** temp_path) {
  const Text dir(path_dirname(target));
  const size_t size = std::strlen(dir.get()) + 20;
  Text path(static_cast<char*>(must_alloc(size)));
  std::snprintf(path.get(), size, "%s/.kesto-tmp-XXXXXX", dir.get());

  const int fd = mkstemp(path.get());
  if (fd < 0) {
    const int error = errno;
    print_err("%s: cannot create temp file %s: %s\n", program_name, path.get(),
              std::strerror(error));
    errno = error;
    return nullptr;
  }
  FILE* f = fdopen(fd, "w+b");
  if (f == nullptr) {
    const int error = errno;
    close(fd);
    std::remove(path.get());
    errno = error;
    return nullptr;
  }
  *temp_path = path.release();
  return f;
}

int heal_run(const HealOptions* opts) {
  const Text resolved(canonical_path(opts->archive_path));
  if (resolved == nullptr) {
    print_err("%s: cannot resolve %s\n", program_name, opts->archive_path);
    return 2;
  }

  const File archive(std::fopen(resolved.get(), "rb"));
  if (archive == nullptr) {
    print_err("%s: cannot open %s: %s\n", program_name, resolved.get(), std::strerror(errno));
    return 2;
  }
  if (flock(fileno(archive.get()), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      report_locked(resolved.get());
    else
      print_err("%s: cannot lock %s: %s\n", program_name, resolved.get(), std::strerror(errno));
    return 2;
  }
  if (!still_at_path(archive.get(), resolved.get())) {
    report_locked(resolved.get());
    return 2;
  }

  int version = 0;
  uint32_t archive_info = 0;
  int64_t archive_length = 0;
  int64_t end_marker_offset = 0;
  ArchiveIndex index{};
  if (scan_archive(resolved.get(), &version, &archive_info, &archive_length, &index,
                   &end_marker_offset) != 0)
    return 3;
  const IndexOwner index_owner{&index};

  const char* target = opts->output_path != nullptr ? opts->output_path : resolved.get();
  char* temp_raw = nullptr;
  File temp(open_temp_beside(target, &temp_raw));
  if (temp == nullptr) {
    print_err("%s: cannot create temp file for %s: %s\n", program_name, target,
              std::strerror(errno));
    return 2;
  }
  const Text temp_path(temp_raw);

  write_archive_header(temp.get(), archive_info, ARCHIVE_VERSION);
  if (std::ferror(temp.get())) {
    print_err("%s: cannot write %s\n", program_name, target);
    discard_temp(temp, temp_path.get());
    return 2;
  }

  HealCounters counters{};
  const int status =
      heal_pass(opts, &index, archive.get(), temp.get(), target, &counters);
  if (status != 0) {
    discard_temp(temp, temp_path.get());
    return status;
  }

  static const uint8_t end_marker[2] = {0, 0};
  if (std::fwrite(end_marker, 1, 2, temp.get()) != 2 || std::fflush(temp.get()) != 0 ||
      fsync(fileno(temp.get())) != 0) {
    print_err("%s: cannot finish %s: %s\n", program_name, target, std::strerror(errno));
    discard_temp(temp, temp_path.get());
    return 2;
  }
  if (std::fclose(temp.release()) != 0) {
    print_err("%s: cannot close %s: %s\n", program_name, target, std::strerror(errno));
    std::remove(temp_path.get());
    return 2;
  }
  // The lock keeps cooperating processes away, not every program: one that
  // replaced the archive since it was opened would lose its file to the
  // rename.  Healing in place therefore checks once more, as after the lock.
  if (opts->output_path == nullptr && !still_at_path(archive.get(), resolved.get())) {
    std::remove(temp_path.get());
    report_locked(resolved.get());
    return 2;
  }
  if (std::rename(temp_path.get(), target) != 0) {
    print_err("%s: cannot replace %s: %s\n", program_name, target, std::strerror(errno));
    return 2;
  }
  return print_heal_summary(target, &counters);
}
