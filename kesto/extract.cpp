// -x: extraction below a target directory that never leaves it.  Every path
// component is opened relative to its parent with O_NOFOLLOW, so a symbolic
// link met on the way is refused instead of followed; a file is written under
// a temporary name in its final directory, flushed to stable storage, given
// its mode and time, and only then renamed to its name, without replacing an
// existing file unless -f is given.  Directory modes and times are set last,
// deepest first, so that a read-only directory still receives its content
// and its time is not changed by the files created in it; a directory that
// was there before the run keeps its own unless -f is given.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/support.h"
#include "common/select.h"
#include "kesto/modes.h"
#include "kesto/paths.h"
#include "kesto/reader.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;
using Text = std::unique_ptr<char, FreeDeleter>;

struct DirectoryTimes {
  std::vector<std::string> parts;
  uint32_t mode;
  int64_t mtime;
};

// A directory by device and inode: a deep path costs 16 bytes per level,
// not the length of the path.
using DirectoryId = std::pair<dev_t, ino_t>;

void note_created(std::set<DirectoryId>* created, int dir_fd, const char* leaf) {
  struct stat st;
  if (fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) created->insert({st.st_dev, st.st_ino});
}

struct Extractor {
  const KestoOptions* opts;
  int root;
  uint32_t unrecoverable;  // exit status 3
  uint32_t left_out;       // kept existing files and refusals: exit status 2
  uint32_t corrected;      // entries corrected in memory
  uint32_t candidates;     // entries recovered by candidate repair
  std::vector<DirectoryTimes> directories;
  std::set<DirectoryId> created;  // directories this run made
};

enum { WALK_OK = 0, WALK_FAILED = -1, WALK_LINK = -2 };

std::vector<std::string> split(const char* clean) {
  std::vector<std::string> parts;
  const char* p = clean;
  while (*p != '\0') {
    const char* end = std::strchr(p, '/');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    parts.emplace_back(p, n);
    p += n;
    if (*p == '/') ++p;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

bool is_link_at(int dir_fd, const char* leaf) {
  struct stat st;
  return fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the directory made of the first `count` parts below root, creating
// the missing ones (and noting them in *created) when `created` is given.
// WALK_LINK when a component is a symbolic link, WALK_FAILED with errno
// otherwise; *where names the component.
int open_beneath(int root, const std::vector<std::string>& parts, size_t count,
                 std::set<DirectoryId>* created, UniqueFd* out, std::string* where) {
  UniqueFd current(dup(root));
  if (current.fd < 0) return WALK_FAILED;
  for (size_t i = 0; i < count; ++i) {
    const char* part = parts[i].c_str();
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = openat(current.fd, part, flags);
    if (next < 0 && errno == ENOENT && created != nullptr) {
      if (mkdirat(current.fd, part, 0777) == 0) {
        note_created(created, current.fd, part);
      } else if (errno != EEXIST) {
        *where = joined(parts, i + 1);
        return WALK_FAILED;
      }
      next = openat(current.fd, part, flags);
    }
    if (next < 0) {
      const int error = errno;
      *where = joined(parts, i + 1);
      if (is_link_at(current.fd, part)) return WALK_LINK;
      errno = error;
      return WALK_FAILED;
    }
    current = UniqueFd(next);
  }
  *out = std::move(current);
  return WALK_OK;
}

uint32_t permission_bits(const Extractor& x, uint32_t mode) {
  return mode & (x.opts->keep_setid ? 07777u : 01777u);
}

bool set_time(int fd, int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_nsec = 0;
  return futimens(fd, times) == 0;
}

// Creates ".kesto-tmp-XXXXXX" in dir_fd exclusively (mode 0600).
int create_temp_at(int dir_fd, std::string* name) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != sizeof random) return -1;
    std::string candidate = ".kesto-tmp-";
    for (unsigned char r : random) candidate += letters[r % 62];
    const int fd = openat(dir_fd, candidate.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *name = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool write_all(int fd, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

// Moves the temporary file to its name; without `replace` an existing name
// is never replaced (EEXIST).
int place(int dir_fd, const std::string& temp, const char* leaf, bool replace) {
  if (replace) return renameat(dir_fd, temp.c_str(), dir_fd, leaf);
  if (renameat2(dir_fd, temp.c_str(), dir_fd, leaf, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // A file system without the no-replace rename: a hard link fails on an
  // existing name just the same.
  if (linkat(dir_fd, temp.c_str(), dir_fd, leaf, 0) != 0) return -1;
  unlinkat(dir_fd, temp.c_str(), 0);
  return 0;
}

void not_extracted(Extractor& x, const char* name, const std::string& why) {
  std::fflush(stdout);
  print_err("%s: %s: %s\n", program_name, display_name(name).c_str(), why.c_str());
  ++x.left_out;
}

std::string error_text(int error) { return std::strerror(error); }

const char* const KEPT = "already exists; not overwritten (use -f to replace it)";

void report_walk(Extractor& x, const char* name, int walk, const std::string& where) {
  if (walk == WALK_LINK)
    not_extracted(x, name,
                  "refusing to extract through the symbolic link " + display_name(where.c_str()));
  else
    not_extracted(x, name,
                  "cannot create the directory " + display_name(where.c_str()) + ": " +
                      error_text(errno));
}

void extract_file(Extractor& x, const EntryInfo& info, const std::vector<std::string>& parts,
                  const uint8_t* data, uint64_t size) {
  UniqueFd parent;
  std::string where;
  const int walk = open_beneath(x.root, parts, parts.size() - 1, &x.created, &parent, &where);
  if (walk != WALK_OK) return report_walk(x, info.name, walk, where);
  const char* leaf = parts.back().c_str();

  struct stat st;
  if (fstatat(parent.fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode))
      return not_extracted(x, info.name, "a directory is in the way; not extracted");
    if (!x.opts->force)
      return not_extracted(x, info.name, KEPT);
  }

  std::string temp;
  UniqueFd fd(create_temp_at(parent.fd, &temp));
  if (fd.fd < 0)
    return not_extracted(x, info.name, "cannot create a temporary file: " + error_text(errno));
  const bool written = write_all(fd.fd, data, size) && fsync(fd.fd) == 0 &&
                       fchmod(fd.fd, permission_bits(x, info.mode)) == 0 &&
                       set_time(fd.fd, info.mtime) && ::close(fd.release()) == 0;
  if (!written) {
    const int error = errno;
    unlinkat(parent.fd, temp.c_str(), 0);
    return not_extracted(x, info.name, "cannot write: " + error_text(error));
  }
  if (place(parent.fd, temp, leaf, x.opts->force != 0) != 0) {
    const int error = errno;
    unlinkat(parent.fd, temp.c_str(), 0);
    if (error == EEXIST)
      return not_extracted(x, info.name, KEPT);
    return not_extracted(x, info.name, "cannot create: " + error_text(error));
  }
}

void extract_directory(Extractor& x, const EntryInfo& info, const std::vector<std::string>& parts) {
  UniqueFd parent;
  std::string where;
  const int walk = open_beneath(x.root, parts, parts.size() - 1, &x.created, &parent, &where);
  if (walk != WALK_OK) return report_walk(x, info.name, walk, where);
  const char* leaf = parts.back().c_str();
  if (mkdirat(parent.fd, leaf, 0700) == 0) {
    note_created(&x.created, parent.fd, leaf);
  } else {
    const int error = errno;
    struct stat st;
    if (error != EEXIST || fstatat(parent.fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return not_extracted(x, info.name, "cannot create: " + error_text(error));
    if (S_ISLNK(st.st_mode))
      return not_extracted(x, info.name,
                           "refusing to extract through the symbolic link " +
                               display_name(joined(parts, parts.size()).c_str()));
    if (!S_ISDIR(st.st_mode))
      return not_extracted(x, info.name, "exists and is not a directory; not extracted");
    // Without -f the mode and time of a directory found in place are kept.
    if (!x.opts->force && x.created.count({st.st_dev, st.st_ino}) == 0) return;
  }
  x.directories.push_back({parts, info.mode, info.mtime});
}

void finish_directories(Extractor& x) {
  // Deepest first, whatever the order of the entries: a parent whose new mode
  // takes away search permission must come after everything below it.
  std::stable_sort(x.directories.begin(), x.directories.end(),
                   [](const DirectoryTimes& a, const DirectoryTimes& b) {
                     return a.parts.size() > b.parts.size();
                   });
  for (auto it = x.directories.begin(); it != x.directories.end(); ++it) {
    UniqueFd fd;
    std::string where;
    if (open_beneath(x.root, it->parts, it->parts.size(), nullptr, &fd, &where) != WALK_OK ||
        fchmod(fd.fd, permission_bits(x, it->mode)) != 0 || !set_time(fd.fd, it->mtime)) {
      const std::string path = joined(it->parts, it->parts.size());
      not_extracted(x, path.c_str(), "cannot set the mode and time: " + error_text(errno));
    }
  }
}

// One selected entry: decode, then place it.  0, or 3 when the archive
// itself cannot be read any further.
int extract_entry(Extractor& x, FILE* file, const IndexEntry* entry) {
  EntryInfo info{};
  uint8_t* stored_raw = nullptr;
  const int status = read_indexed_entry(file, entry, &info, &stored_raw);
  if (status != 0) return status;
  const Text name(info.name);
  const Buffer stored(stored_raw);
  if (!time_filter_match(&x.opts->filter, info.mtime)) return 0;

  const Text clean(clean_relative_path(info.name));
  if (clean == nullptr) {
    not_extracted(x, info.name, "name leaves the target directory; not extracted");
    return 0;
  }
  uint8_t* data_raw = nullptr;
  uint64_t size = 0;
  int32_t corrected = 0;
  const int outcome = decode_stored_entry(&info, stored.get(), &data_raw, &size, &corrected);
  const Buffer data(data_raw);
  if (outcome == DECODE_FAILED) {
    std::fflush(stdout);
    print_err("%s: %s: cannot be recovered; not extracted\n", program_name,
              display_name(info.name).c_str());
    ++x.unrecoverable;
    return 0;
  }
  if (outcome == DECODE_CORRECTED) {
    print_out("%s: %d bit error(s) corrected in memory\n", display_name(info.name).c_str(),
              corrected);
    ++x.corrected;
  } else if (outcome == DECODE_CANDIDATE) {
    print_out("%s: recovered beyond the code's reach by a candidate repair\n",
              display_name(info.name).c_str());
    ++x.candidates;
  }
  const std::vector<std::string> parts = split(clean.get());
  const size_t length = std::strlen(info.name);
  const bool is_directory = info.name[length - 1] == '/';
  if (parts.empty()) {
    // The target directory itself: its own entry is left alone, but the data
    // of a file entry with such a name has nowhere to go and must be reported.
    if (!is_directory)
      not_extracted(x, info.name, "names the target directory itself; not extracted");
    return 0;
  }
  if (is_directory)
    extract_directory(x, info, parts);
  else
    extract_file(x, info, parts, data.get(), size);
  return 0;
}

}  // namespace

int extract_archive(const KestoOptions* opts) {
  OpenArchive archive{};
  int status = open_archive(opts->archive_path, &archive);
  if (status != 0) return status;
  const UniqueFd root(open(opts->directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    print_err("%s: cannot open directory %s: %s\n", program_name, opts->directory,
              std::strerror(errno));
    close_archive(&archive);
    return 2;
  }

  Extractor x{};
  x.opts = opts;
  x.root = root.fd;
  for (uint64_t i = 0; i < archive.index.count && status == 0; ++i) {
    const IndexEntry* entry = &archive.index.entries[i];
    if (entry_selected(entry->name, opts->operands, opts->operand_count))
      status = extract_entry(x, archive.file, entry);
  }
  close_archive(&archive);
  finish_directories(x);
  std::fflush(stdout);  // keep the lines of both streams in order on a terminal
  if (x.corrected > 0)
    print_err("%s: %s: bit errors were corrected in memory only; run kesto_heal %s to write the "
              "corrections into the archive\n",
              program_name, opts->archive_path, opts->archive_path);
  if (x.candidates > 0)
    print_err("%s: %s: some entries are beyond what kesto_heal can repair; re-create the archive "
              "with kesto -c from the extracted files\n",
              program_name, opts->archive_path);
  if (status != 0 || x.unrecoverable > 0) return 3;
  return x.left_out > 0 ? 2 : 0;
}
