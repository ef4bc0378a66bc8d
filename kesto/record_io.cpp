// Copy of the covered bytes, then the record.  See record_io.h.
#include "kesto/record_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "archive/recovery.h"
#include "archive/support.h"
#include "common/display.h"
#include "common/frame.h"
#include "common/lock.h"

int write_record_copy(int in_fd, FILE* temp, uint64_t covered, const std::vector<uint64_t>& offsets,
                      int percent, int64_t mtime, int threads, const char* shown_path) {
  const int out = fileno(temp);
  uint64_t done = 0;
  while (done < covered) {
    loff_t from = static_cast<loff_t>(done), to = static_cast<loff_t>(done);
    ssize_t n = copy_file_range(in_fd, &from, out, &to, covered - done, 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      static thread_local char buf[1 << 16];
      n = pread(in_fd, buf, std::min<uint64_t>(sizeof buf, covered - done), static_cast<off_t>(done));
      if (n > 0 && pwrite(out, buf, static_cast<size_t>(n), static_cast<off_t>(done)) != n) n = -1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the archive ended early
      print_err("%s: cannot write %s: %s\n", program_name, shown_path, std::strerror(errno));
      return 2;
    }
    done += static_cast<uint64_t>(n);
  }
  if (percent != 0 && recovery_write(out, covered, offsets, percent, mtime, threads) != 0) {
    print_err("%s: cannot write %s: %s\n", program_name, shown_path, std::strerror(errno));
    return 2;
  }
  if (percent == 0 && ftruncate(out, static_cast<off_t>(covered)) != 0) {
    print_err("%s: cannot write %s: %s\n", program_name, shown_path, std::strerror(errno));
    return 2;
  }
  return fseeko(temp, 0, SEEK_END) == 0 ? 0 : 2;
}

int open_archive_in_place(const char* path, const char* doing, Text* resolved, File* archive) {
  resolved->reset(canonical_path(path));
  if (*resolved == nullptr) {
    print_err("%s: cannot resolve %s\n", program_name, display_path(path).c_str());
    return 2;
  }
  archive->reset(std::fopen(resolved->get(), "rb"));
  if (*archive == nullptr) {
    print_err("%s: cannot open %s: %s\n", program_name, display_path(resolved->get()).c_str(),
              std::strerror(errno));
    return 2;
  }
  return lock_archive(fileno(archive->get()), resolved->get(), doing) != 0 ? 2 : 0;
}
