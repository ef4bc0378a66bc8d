// The reading layer over media that fail.  A read of an attached file goes
// to pread unchanged until some block of that file has failed; after that
// the known unreadable blocks are zero-filled and only the runs between them
// are read.  A read that fails with a media error is continued block by
// block from where it failed ("careful" reading) until a block reads again;
// the rest of the request is then read in one go again.  Careful block reads
// of one file are serialised, so that two workers never both try a block
// that is about to be marked; reads of good runs stay parallel.
#include "archive/media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "archive/support.h"

namespace {

// Unreadable blocks in a row before the reader skips ahead instead of
// trying each; a skip is as long as the run so far (so each skip doubles
// it), up to the cap.
constexpr uint64_t run_before_skip = 8;
constexpr uint64_t max_skip_blocks = 1024;  // 4 MiB
// After this many failed reads of one file, or this long spent in them, a
// failing read is no longer read around: its whole range is unreadable.
constexpr uint64_t max_failed_reads = 1024;
constexpr double max_failed_seconds = 300.0;

struct Bad {
  int error;
  bool reported;
};

struct MediaFile {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;  // at the first attach: no block past it is taken as unreadable unread
  std::string display;
  int report = MEDIA_REPORT_ORDERED;
  int attached = 0;
  std::atomic<bool> any_bad{false};
  std::mutex lock;      // guards everything below
  std::mutex careful;   // one careful block read at a time
  std::map<uint64_t, Bad> bad;  // block number -> why
  uint64_t failed_reads = 0;
  double failed_seconds = 0;
  bool exhausted = false;
};

constexpr int low_fds = 1024;
std::mutex registry_lock;
std::vector<std::unique_ptr<MediaFile>> files;  // never freed: the state outlives a descriptor
std::array<std::atomic<MediaFile*>, low_fds> by_low_fd{};
std::map<int, MediaFile*> by_high_fd;  // under registry_lock
std::atomic<int> attached_fds{0};

void default_reporter(const char* line) { print_err("%s: %s\n", program_name, line); }
std::atomic<void (*)(const char*)> reporter{default_reporter};

MediaFile* find(int fd) {
  if (attached_fds.load(std::memory_order_acquire) == 0 || fd < 0) return nullptr;
  if (fd < low_fds) return by_low_fd[static_cast<size_t>(fd)].load(std::memory_order_acquire);
  std::lock_guard<std::mutex> hold(registry_lock);
  const auto it = by_high_fd.find(fd);
  return it == by_high_fd.end() ? nullptr : it->second;
}

bool is_bad(MediaFile* f, uint64_t block) {
  std::lock_guard<std::mutex> hold(f->lock);
  return f->bad.count(block) != 0;
}

// The first known unreadable block at or after `block`; UINT64_MAX when none.
uint64_t next_bad(MediaFile* f, uint64_t block) {
  std::lock_guard<std::mutex> hold(f->lock);
  const auto it = f->bad.lower_bound(block);
  return it == f->bad.end() ? UINT64_MAX : it->first;
}

void mark(MediaFile* f, uint64_t block, int error) {
  f->bad.emplace(block, Bad{error, false});
  f->any_bad.store(true, std::memory_order_release);
}

// A careful read of `block` failed with `error` after `seconds`.  When it
// ends a run of at least run_before_skip unreadable blocks, as many blocks
// after it as the run is long (at most max_skip_blocks) are taken as
// unreadable without reading them: the run is crossed in a few reads
// whatever order the threads meet its blocks in.
void note_failure(MediaFile* f, uint64_t block, int error, double seconds) {
  std::lock_guard<std::mutex> hold(f->lock);
  mark(f, block, error);
  ++f->failed_reads;
  f->failed_seconds += seconds;
  if (f->failed_reads >= max_failed_reads || f->failed_seconds >= max_failed_seconds) f->exhausted = true;
  uint64_t run = 1;
  while (run < max_skip_blocks && block >= run && f->bad.count(block - run) != 0) ++run;
  if (run < run_before_skip) return;
  const uint64_t blocks = (f->size + MEDIA_BLOCK - 1) / MEDIA_BLOCK;
  const uint64_t n = block + 1 >= blocks ? 0 : std::min(run, blocks - block - 1);
  for (uint64_t i = 1; i <= n; ++i) mark(f, block + i, error);
}

// Reads [from, from + size) into out until the end of the file or an error:
// the bytes read; *error 0 at the end of the file, else errno.
uint64_t read_span(int fd, uint8_t* out, uint64_t size, uint64_t from, int* error) {
  uint64_t got = 0;
  *error = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return got;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report_through(MediaFile* f, uint64_t upto);

ssize_t read_around(MediaFile* f, int fd, uint8_t* out, uint64_t size, uint64_t offset, bool careful) {
  const uint64_t end = offset + size;
  uint64_t pos = offset;
  // After a careful read succeeds, the reader goes back to larger reads in
  // steps of 2, 4, 8 ... blocks: a device may fail a whole large read for
  // one bad sector near its end, and this finds that sector in a few failed
  // reads instead of one per block before it.  0: no limit.
  uint64_t window = 0;
  while (pos < end) {
    const uint64_t block = pos / MEDIA_BLOCK;
    const uint64_t block_end = std::min(end, (block + 1) * MEDIA_BLOCK);
    if (is_bad(f, block)) {
      // Zeros up to the end of the file only: a read past it stays short.
      const uint64_t fill_end = std::min(block_end, std::max(f->size, pos));
      std::memset(out + (pos - offset), 0, fill_end - pos);
      pos = fill_end;
      if (fill_end < block_end) return static_cast<ssize_t>(pos - offset);
      continue;
    }
    if (!careful) {
      const uint64_t bad = next_bad(f, block);
      uint64_t run_end = bad == UINT64_MAX ? end : std::min(end, bad * MEDIA_BLOCK);
      if (window != 0) run_end = std::min(run_end, (block + window) * MEDIA_BLOCK);
      int error = 0;
      const auto start = std::chrono::steady_clock::now();
      const uint64_t got = read_span(fd, out + (pos - offset), run_end - pos, pos, &error);
      pos += got;
      if (error == 0 && pos < run_end) return static_cast<ssize_t>(pos - offset);  // end of file
      if (error == 0) {
        window = std::min<uint64_t>(window * 2, UINT64_MAX / 2 / MEDIA_BLOCK);
        continue;
      }
      if (!media_error(error)) {
        errno = error;
        return -1;
      }
      bool exhausted;
      {
        std::lock_guard<std::mutex> hold(f->lock);
        exhausted = f->exhausted;
        if (exhausted) {
          // No more reading around: the rest of the request is unreadable.
          ++f->failed_reads;
          f->failed_seconds += seconds_since(start);
          for (uint64_t b = pos / MEDIA_BLOCK; b * MEDIA_BLOCK < std::min(end, f->size); ++b) mark(f, b, error);
        }
      }
      if (exhausted) continue;
      careful = true;
      continue;
    }
    // Careful: the whole aligned block, alone.
    std::lock_guard<std::mutex> one(f->careful);
    if (is_bad(f, block)) continue;  // marked meanwhile; zero-filled above on the next turn
    uint8_t scratch[MEDIA_BLOCK];
    int error = 0;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t got = read_span(fd, scratch, MEDIA_BLOCK, block * MEDIA_BLOCK, &error);
    if (error == 0) {
      const uint64_t have = block * MEDIA_BLOCK + got;  // the end of the file when got is short
      const uint64_t copy_end = std::min(block_end, have);
      if (copy_end > pos) std::memcpy(out + (pos - offset), scratch + (pos - block * MEDIA_BLOCK), copy_end - pos);
      if (copy_end < block_end) return static_cast<ssize_t>(std::max(copy_end, pos) - offset);
      pos = block_end;
      careful = false;
      window = 2;
      continue;
    }
    if (!media_error(error)) {
      errno = error;
      return -1;
    }
    note_failure(f, block, error, seconds_since(start));
  }
  return static_cast<ssize_t>(size);
}

ssize_t slow_read(MediaFile* f, int fd, uint8_t* out, uint64_t size, uint64_t offset, bool careful) {
  const ssize_t n = read_around(f, fd, out, size, offset, careful);
  if (f->report == MEDIA_REPORT_AT_ONCE) report_through(f, UINT64_MAX);
  return n;
}

// A run of unreadable blocks is told once it is whole: when the block after
// it lies before `upto` (the reader has read past it, so the run can grow no
// more), or at once for upto UINT64_MAX.  Runs still open are held.
void report_through(MediaFile* f, uint64_t upto) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(f->lock);
    auto it = f->bad.begin();
    while (it != f->bad.end() && it->first * MEDIA_BLOCK < upto) {
      if (it->second.reported) {
        ++it;
        continue;
      }
      const auto run = it;
      const uint64_t first = it->first;
      const int error = it->second.error;
      uint64_t last = first;
      for (++it; it != f->bad.end() && !it->second.reported && it->first == last + 1 &&
                 it->second.error == error;
           ++it)
        last = it->first;
      if (upto != UINT64_MAX && (last + 1) * MEDIA_BLOCK >= upto) break;
      for (auto r = run; r != it; ++r) r->second.reported = true;
      const uint64_t to = std::min((last + 1) * MEDIA_BLOCK, std::max(f->size, first * MEDIA_BLOCK + 1));
      lines.push_back(f->display + ": unreadable bytes " + std::to_string(first * MEDIA_BLOCK) + ".." +
                      std::to_string(to) + " (" + std::strerror(error) + "); read as zeros");
    }
  }
  void (*report)(const char*) = reporter.load();
  for (const std::string& line : lines) report(line.c_str());
}

struct Cookie {
  int fd;
  uint64_t pos;
};

ssize_t cookie_read(void* c, char* buffer, size_t size) {
  auto* cookie = static_cast<Cookie*>(c);
  ssize_t n;
  do n = media_pread(cookie->fd, buffer, size, cookie->pos);
  while (n < 0 && errno == EINTR);
  if (n > 0) cookie->pos += static_cast<uint64_t>(n);
  return n;
}

int cookie_seek(void* c, off64_t* offset, int whence) {
  auto* cookie = static_cast<Cookie*>(c);
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<int64_t>(cookie->pos);
  } else if (whence == SEEK_END) {
    struct stat st;
    if (fstat(cookie->fd, &st) != 0) return -1;
    base = st.st_size;
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  if ((*offset < 0 && base + *offset < 0) || (*offset > 0 && base > INT64_MAX - *offset)) {
    errno = EINVAL;
    return -1;
  }
  // The descriptor's own seek decides which positions the file system
  // allows, as for a stream over the descriptor; reads never use its offset.
  const off64_t to = lseek64(cookie->fd, base + *offset, SEEK_SET);
  if (to < 0) return -1;
  cookie->pos = static_cast<uint64_t>(to);
  *offset = to;
  return 0;
}

int cookie_close(void* c) {
  delete static_cast<Cookie*>(c);
  return 0;
}

}  // namespace

bool media_error(int error) {
  return error == EIO || error == ENODATA || error == EBADMSG || error == EREMOTEIO;
}

int media_attach(int fd, const char* display, int report) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> hold(registry_lock);
  MediaFile* f = nullptr;
  for (const auto& file : files)
    if (file->dev == st.st_dev && file->ino == st.st_ino) f = file.get();
  if (f == nullptr) {
    files.push_back(std::make_unique<MediaFile>());
    f = files.back().get();
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->size = static_cast<uint64_t>(st.st_size);
    f->display = display;
    f->report = report;
  }
  ++f->attached;
  if (fd < low_fds)
    by_low_fd[static_cast<size_t>(fd)].store(f, std::memory_order_release);
  else
    by_high_fd[fd] = f;
  attached_fds.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

void media_detach(int fd) {
  MediaFile* f = find(fd);
  if (f == nullptr) return;
  report_through(f, UINT64_MAX);
  std::lock_guard<std::mutex> hold(registry_lock);
  if (fd < low_fds)
    by_low_fd[static_cast<size_t>(fd)].store(nullptr, std::memory_order_release);
  else
    by_high_fd.erase(fd);
  --f->attached;
  attached_fds.fetch_sub(1, std::memory_order_acq_rel);
}

void media_set_reporter(void (*report)(const char* line)) {
  reporter.store(report != nullptr ? report : default_reporter);
}

ssize_t media_pread(int fd, void* buffer, size_t size, uint64_t offset) {
  MediaFile* f = find(fd);
  if (f == nullptr) return ::pread(fd, buffer, size, static_cast<off_t>(offset));
  if (!f->any_bad.load(std::memory_order_acquire)) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || !media_error(errno)) return n;
    return slow_read(f, fd, static_cast<uint8_t*>(buffer), size, offset, true);
  }
  return slow_read(f, fd, static_cast<uint8_t*>(buffer), size, offset, false);
}

FILE* media_stream(int fd) {
  auto* cookie = new Cookie{fd, 0};
  cookie_io_functions_t io{cookie_read, nullptr, cookie_seek, cookie_close};
  FILE* f = fopencookie(cookie, "rb", io);
  if (f == nullptr) delete cookie;
  return f;
}

void media_report_through(int fd, int64_t upto) {
  MediaFile* f = find(fd);
  if (f != nullptr && upto > 0) report_through(f, upto == INT64_MAX ? UINT64_MAX : static_cast<uint64_t>(upto));
}

std::vector<std::pair<uint64_t, uint64_t>> media_unreadable(int fd) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  MediaFile* f = find(fd);
  if (f == nullptr) return out;
  std::lock_guard<std::mutex> hold(f->lock);
  for (const auto& [block, why] : f->bad) {
    const uint64_t from = block * MEDIA_BLOCK;
    const uint64_t to = std::min(from + MEDIA_BLOCK, std::max(f->size, from + 1));
    if (!out.empty() && out.back().second == from)
      out.back().second = to;
    else
      out.emplace_back(from, to);
  }
  return out;
}
