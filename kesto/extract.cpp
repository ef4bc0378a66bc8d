// -x: extraction below a target directory that never leaves it.  Every path
// component is opened relative to its parent with O_NOFOLLOW, so a symbolic
// link met on the way (one this run made included) is refused instead of
// followed.  A regular file is decoded by a worker into a temporary file in
// the target directory, given its mode and time there, and only once its
// entry is proven renamed to its name, in archive order, without replacing
// an existing file unless -f is given; files are not synced one by one: the
// target file system is synced once at the end (a file replacing another is
// synced before its rename, so the old content is never lost in a crash).
// Links, FIFOs and devices are made under a temporary name in the verified
// parent and renamed alike; a hard link only to a file this run extracted.
// Directory modes and times are set last, deepest first, so that a read-only
// directory still receives its content and its time is not changed by the
// files created in it; a directory that was there before the run keeps its
// own unless -f is given.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "archive/entry_kind.h"
#include "archive/format.h"
#include "archive/recovery.h"
#include "archive/support.h"
#include "common/fd.h"
#include "common/pipeline.h"
#include "common/progress.h"
#include "common/select.h"
#include "kesto/catalog_read.h"
#include "kesto/metadata.h"
#include "kesto/modes.h"
#include "kesto/paths.h"
#include "kesto/read_jobs.h"
#include "kesto/reader.h"
#include "kesto/walk.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;
using Text = std::unique_ptr<char, FreeDeleter>;

// A directory by device and inode: a deep path costs 16 bytes per level,
// not the length of the path.
using DirectoryId = std::pair<dev_t, ino_t>;

// The directories the extraction walked, each path once: a node names its
// parent node and its last component, so a deep path costs one component
// per level, not the length of the path.  Node 0 is the target directory.
struct DirectoryNames {
  std::vector<std::pair<uint32_t, std::string>> nodes{{0, std::string()}};
  std::map<std::pair<uint32_t, std::string>, uint32_t> index;

  uint32_t child(uint32_t parent, const std::string& leaf) {
    const auto found = index.emplace(std::make_pair(parent, leaf), static_cast<uint32_t>(nodes.size()));
    if (found.second) nodes.emplace_back(parent, leaf);
    return found.first->second;
  }
  std::string path(uint32_t node) const {
    std::vector<uint32_t> chain;
    for (; node != 0; node = nodes[node].first) chain.push_back(node);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!out.empty()) out += '/';
      out += nodes[*it].second;
    }
    return out;
  }
};

struct DirectoryTimes {
  uint32_t node;  // in DirectoryNames
  uint32_t mode;
  int64_t mtime;
  const CatalogRecord* record = nullptr;  // a directory a catalog describes: restored from it
};

// Directories the walks below the root hold open: the deepest ones.  One
// closed above them is opened again from below through "..", and must be
// the very directory opened before, so a tree of any depth needs this many
// descriptors.
constexpr size_t EXTRACT_OPEN_DIRECTORIES = 32;

void note_created(std::set<DirectoryId>* created, int dir_fd, const char* leaf) {
  struct stat st;
  if (fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) created->insert({st.st_dev, st.st_ino});
}

// A regular file this run extracted, for the hard links to it.
struct ExtractedFile {
  std::vector<std::string> parts;
  dev_t device;
  ino_t inode;
};

struct Extractor {
  const KestoOptions* opts;
  int root;
  uint32_t unrecoverable;  // exit status 3
  uint32_t inconsistent;   // entries whose data is not what their kind says: exit status 3
  uint32_t left_out;       // kept existing files and refusals: exit status 2
  uint32_t corrected;      // entries corrected in memory
  uint32_t candidates;     // entries recovered by candidate repair
  uint32_t rebuilt;        // entries whose lost blocks the recovery record rebuilt in memory
  std::vector<DirectoryTimes> directories;
  std::set<DirectoryId> created;  // directories this run made
  std::map<std::string, ExtractedFile> extracted;  // by entry name, as stored
  const EarlierFiles* earlier;  // every regular-file entry before this one, extracted or not
  DirectoryNames names;
  // The directories of the last walk, from the root down: descriptors (-1
  // above the deepest EXTRACT_OPEN_DIRECTORIES), names, identities, nodes.
  std::vector<UniqueFd> walked;
  std::vector<std::string> walked_parts;
  std::vector<DirectoryId> walked_ids;
  std::vector<uint32_t> walked_nodes;
};

enum { WALK_OK = 0, WALK_FAILED = -1, WALK_LINK = -2 };

std::vector<std::string> split(const char* clean) {
  std::vector<std::string> parts;
  // Sized once: a deep path has thousands of components.
  size_t count = 1;
  for (const char* c = clean; *c != '\0'; ++c) count += *c == '/' ? 1 : 0;
  parts.reserve(count);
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

// Moves the temporary file from_dir/temp to to_dir/leaf; without `replace`
// an existing name is never replaced (EEXIST).
int place(int from_dir, const std::string& temp, int to_dir, const char* leaf, bool replace) {
  if (replace) return renameat(from_dir, temp.c_str(), to_dir, leaf);
  if (renameat2(from_dir, temp.c_str(), to_dir, leaf, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // A file system without the no-replace rename: a hard link fails on an
  // existing name just the same.
  if (linkat(from_dir, temp.c_str(), to_dir, leaf, 0) != 0) return -1;
  unlinkat(from_dir, temp.c_str(), 0);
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

// The directory made of the first `count` parts below the root, walked (and
// made) with open_beneath's rules, reusing the directories that the last
// walk opened: entries come in tree order, so most share their parent with
// the entry before.  A directory that a walk opened stays that directory for
// the run, as the extraction never replaces a directory.  *fd is borrowed
// until the next walk.
// Opens again the closed walked directory `target` from the open one
// below it, up through "..", each step checked against what was opened;
// false when one is no longer the same directory.
bool climb_to(Extractor& x, size_t target) {
  size_t open = target + 1;
  while (open < x.walked.size() && x.walked[open].fd < 0) ++open;
  if (open >= x.walked.size()) return false;
  for (size_t k = open; k > target; --k) {
    UniqueFd up(openat(x.walked[k].fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (up.fd < 0 || fstat(up.fd, &st) != 0 || DirectoryId{st.st_dev, st.st_ino} != x.walked_ids[k - 1])
      return false;
    x.walked[k - 1] = std::move(up);
    x.walked[k].reset();
  }
  return true;
}

int cached_walk(Extractor& x, const std::vector<std::string>& parts, size_t count, int* fd,
                std::string* where) {
  size_t common = 0;
  while (common < x.walked.size() && common < count && x.walked_parts[common] == parts[common])
    ++common;
  // Should the way back up fail, the walk starts again from the root.
  if (common > 0 && x.walked[common - 1].fd < 0 && !climb_to(x, common - 1)) common = 0;
  x.walked.resize(common);
  x.walked_parts.resize(common);
  x.walked_ids.resize(common);
  x.walked_nodes.resize(common);
  for (size_t i = common; i < count; ++i) {
    UniqueFd next;
    const std::vector<std::string> one{parts[i]};
    const int parent = i == 0 ? x.root : x.walked.back().fd;
    const int walk = open_beneath(parent, one, 1, &x.created, &next, where);
    struct stat st;
    if (walk == WALK_OK && fstat(next.fd, &st) != 0) {
      *where = joined(parts, i + 1);
      return WALK_FAILED;
    }
    if (walk != WALK_OK) {
      *where = joined(parts, i + 1);
      return walk;
    }
    x.walked.push_back(std::move(next));
    x.walked_parts.push_back(parts[i]);
    x.walked_ids.push_back({st.st_dev, st.st_ino});
    x.walked_nodes.push_back(x.names.child(i == 0 ? 0 : x.walked_nodes[i - 1], parts[i]));
    if (x.walked.size() > EXTRACT_OPEN_DIRECTORIES)
      x.walked[x.walked.size() - 1 - EXTRACT_OPEN_DIRECTORIES].reset();
  }
  *fd = count == 0 ? x.root : x.walked[count - 1].fd;
  return WALK_OK;
}

// The parent of the entry's leaf, walked (and made) below the root; false
// after the message when the walk is refused.  *parent is borrowed.
bool open_parent(Extractor& x, const char* name, const std::vector<std::string>& parts,
                 int* parent) {
  std::string where;
  const int walk = cached_walk(x, parts, parts.size() - 1, parent, &where);
  if (walk == WALK_OK) return true;
  report_walk(x, name, walk, where);
  return false;
}

// Whether the leaf may be made: nothing there, or -f and no directory.
// false after the message otherwise; *exists tells a replacement.
bool leaf_free(Extractor& x, const char* name, int parent_fd, const char* leaf, bool* exists) {
  struct stat st;
  *exists = fstatat(parent_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!*exists) return true;
  if (S_ISDIR(st.st_mode)) {
    not_extracted(x, name, "a directory is in the way; not extracted");
    return false;
  }
  if (!x.opts->force) {
    not_extracted(x, name, KEPT);
    return false;
  }
  return true;
}

// Moves the finished temporary node to its leaf (see place); false after
// the message, with the temporary node removed.
bool place_node(Extractor& x, const char* name, int parent_fd, const std::string& temp,
                const char* leaf, int from_dir = -1) {
  if (from_dir < 0) from_dir = parent_fd;
  if (place(from_dir, temp, parent_fd, leaf, x.opts->force != 0) == 0) {
    // A rename onto another name of the same inode (a hard link extracted
    // again with -f) leaves both names: the temporary one goes.
    unlinkat(from_dir, temp.c_str(), 0);
    return true;
  }
  const int error = errno;
  unlinkat(from_dir, temp.c_str(), 0);
  if (error == EEXIST)
    not_extracted(x, name, KEPT);
  else
    not_extracted(x, name, "cannot create: " + error_text(error));
  return false;
}

// Copies a spilled file's bytes to fd.
bool copy_spill(int from, int to) {
  uint8_t buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = pread(from, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!fd_write_all(to, buffer, static_cast<uint64_t>(n))) return false;
    at += n;
  }
}

// A proven file, complete in its temporary file below the root, moved to
// parent_fd/leaf: one rename on the committing thread.  Without -f the
// no-replace rename itself refuses an existing name; with -f an existing
// file is replaced only after the new one is synced.
bool move_sealed(Extractor& x, const char* name, int parent_fd, const char* leaf, DataSpool& data) {
  struct stat st;
  auto refuse = [&](bool kept) {
    data.reset();
    not_extracted(x, name, kept ? KEPT : "a directory is in the way; not extracted");
    return false;
  };
  if (x.opts->force && fstatat(parent_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return refuse(false);
    const UniqueFd fd(openat(data.spill_dir(), data.spill_name().c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0 || fsync(fd.fd) != 0) {
      const int error = errno;
      data.reset();
      not_extracted(x, name, "cannot write: " + error_text(error));
      return false;
    }
  }
  if (place(data.spill_dir(), data.spill_name(), parent_fd, leaf, x.opts->force != 0) == 0) {
    data.release_spill();
    return true;
  }
  const int error = errno;
  if (error == EEXIST)
    return refuse(!(fstatat(parent_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)));
  if (error != EXDEV) {
    data.reset();
    not_extracted(x, name, "cannot create: " + error_text(error));
    return false;
  }
  // Another file system below the root: the bytes are copied into a new
  // temporary file beside the leaf.
  const UniqueFd from(openat(data.spill_dir(), data.spill_name().c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  bool exists = false;
  if (from.fd < 0 || !leaf_free(x, name, parent_fd, leaf, &exists)) {
    if (from.fd < 0) not_extracted(x, name, "cannot write: " + error_text(errno));
    data.reset();
    return false;
  }
  std::string temp;
  UniqueFd fd(create_unique_at(
      [&](const char* candidate) {
        return openat(parent_fd, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
      },
      &temp));
  struct stat sealed;
  const bool written = fd.fd >= 0 && fstat(from.fd, &sealed) == 0 && copy_spill(from.fd, fd.fd) &&
                       (!exists || fsync(fd.fd) == 0) &&
                       fchmod(fd.fd, sealed.st_mode & 07777) == 0 && set_time(fd.fd, sealed.st_mtim.tv_sec) &&
                       ::close(fd.release()) == 0;
  data.reset();
  if (!written) {
    const int failed = errno;
    if (!temp.empty()) unlinkat(parent_fd, temp.c_str(), 0);
    not_extracted(x, name, "cannot write: " + error_text(failed));
    return false;
  }
  return place_node(x, name, parent_fd, temp, leaf);
}

// A regular file with the data at parent_fd/leaf.  The file is written under
// a temporary name and renamed into place; it is not synced on its own (the
// whole extraction is, at its end), except when it replaces an existing
// file, whose old content must survive a crash before the new one is on
// disk.  Data that was spilled to a file already is renamed from there (or
// copied, from another file system).  True when the file is in place.
bool write_file_at(Extractor& x, const char* name, int parent_fd, const char* leaf, uint32_t mode,
                   int64_t mtime, DataSpool& data) {
  if (data.sealed()) return move_sealed(x, name, parent_fd, leaf, data);
  bool exists = false;
  if (!leaf_free(x, name, parent_fd, leaf, &exists)) return false;
  auto finish = [&](int fd) {
    return (!exists || fsync(fd) == 0) && fchmod(fd, permission_bits(x, mode)) == 0 &&
           set_time(fd, mtime);
  };
  if (data.spilled()) {
    if (!finish(data.spill_fd())) {
      const int error = errno;
      data.reset();
      not_extracted(x, name, "cannot write: " + error_text(error));
      return false;
    }
    if (place(data.spill_dir(), data.spill_name(), parent_fd, leaf, x.opts->force != 0) == 0) {
      data.release_spill();
      return true;
    }
    if (errno != EXDEV) {
      const bool kept = errno == EEXIST;
      const int error = errno;
      data.reset();
      not_extracted(x, name, kept ? std::string(KEPT) : "cannot create: " + error_text(error));
      return false;
    }
  }
  std::string temp;
  UniqueFd fd(create_unique_at(
      [&](const char* candidate) {
        return openat(parent_fd, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
      },
      &temp));
  if (fd.fd < 0) {
    not_extracted(x, name, "cannot create a temporary file: " + error_text(errno));
    return false;
  }
  const bool written = (data.spilled() ? copy_spill(data.spill_fd(), fd.fd)
                                       : fd_write_all(fd.fd, data.bytes(), data.size())) &&
                       finish(fd.fd) && ::close(fd.release()) == 0;
  data.reset();
  if (!written) {
    const int error = errno;
    unlinkat(parent_fd, temp.c_str(), 0);
    not_extracted(x, name, "cannot write: " + error_text(error));
    return false;
  }
  return place_node(x, name, parent_fd, temp, leaf);
}

void extract_file(Extractor& x, const EntryInfo& info, const std::vector<std::string>& parts,
                  DataSpool& data) {
  int parent = -1;
  if (!open_parent(x, info.name, parts, &parent)) return;
  const char* leaf = parts.back().c_str();
  const bool sealed = data.sealed();
  const dev_t device = data.device();
  const ino_t inode = data.inode();
  if (!write_file_at(x, info.name, parent, leaf, info.mode, info.mtime, data)) return;
  struct stat st;
  if (sealed)
    x.extracted[info.name] = ExtractedFile{parts, device, inode};
  else if (fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0)
    x.extracted[info.name] = ExtractedFile{parts, st.st_dev, st.st_ino};
}

// A node other than a regular file or a directory: made under a temporary
// name by `make`, given its time (and mode, but a link has none of its
// own), then moved to its leaf.
enum { NODE_MODE = 1, NODE_TIME = 2 };

void extract_node(Extractor& x, const EntryInfo& info, const std::vector<std::string>& parts,
                  int attributes, const char* what, const std::function<int(int, const char*)>& make) {
  int parent = -1;
  if (!open_parent(x, info.name, parts, &parent)) return;
  const char* leaf = parts.back().c_str();
  bool exists = false;
  if (!leaf_free(x, info.name, parent, leaf, &exists)) return;
  std::string temp;
  if (create_unique_at([&](const char* candidate) { return make(parent, candidate); }, &temp) <
      0)
    return not_extracted(x, info.name, std::string("cannot create ") + what + ": " + error_text(errno));
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(info.mtime);
  times[1].tv_nsec = 0;
  if (((attributes & NODE_MODE) &&
       fchmodat(parent, temp.c_str(), permission_bits(x, info.mode), 0) != 0) ||
      ((attributes & NODE_TIME) &&
       utimensat(parent, temp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)) {
    const int error = errno;
    unlinkat(parent, temp.c_str(), 0);
    return not_extracted(x, info.name, "cannot set the mode and time: " + error_text(error));
  }
  place_node(x, info.name, parent, temp, leaf);
}

void extract_symlink(Extractor& x, const EntryInfo& info, const std::vector<std::string>& parts,
                     const uint8_t* data, uint64_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  extract_node(x, info, parts, NODE_TIME, "the symbolic link", [&](int dir_fd, const char* name) {
    return symlinkat(target.c_str(), dir_fd, name);
  });
}

void extract_special(Extractor& x, const EntryInfo& info, const std::vector<std::string>& parts,
                     int kind, const uint8_t* data) {
  if (kind == ENTRY_KIND_FIFO)
    return extract_node(x, info, parts, NODE_MODE | NODE_TIME, "the FIFO", [&](int dir_fd, const char* name) {
      return mkfifoat(dir_fd, name, 0600);
    });
  if (geteuid() != 0)
    return not_extracted(x, info.name,
                         "cannot create the device: " + error_text(EPERM) + " (only root can)");
  const dev_t device = makedev(get_le32(data), get_le32(data + 4));
  const mode_t type = kind == ENTRY_KIND_CHAR_DEVICE ? S_IFCHR : S_IFBLK;
  extract_node(x, info, parts, NODE_MODE | NODE_TIME, "the device", [&](int dir_fd, const char* name) {
    return mknodat(dir_fd, name, type | 0600, device);
  });
}

// A hard link to a file this run extracted: the target is walked to again
// below the root and must still be the very file extracted.
void extract_hardlink(Extractor& x, const EntryInfo& info, const std::vector<std::string>& parts,
                      const uint8_t* data, uint64_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  const auto found = x.extracted.find(target);
  if (found == x.extracted.end())
    return not_extracted(x, info.name,
                         "the hard link's target " + display_name(target.c_str()) +
                             " was not extracted; not extracted");
  const ExtractedFile& file = found->second;
  UniqueFd target_parent;
  std::string where;
  struct stat st;
  if (open_beneath(x.root, file.parts, file.parts.size() - 1, nullptr, &target_parent, &where) !=
          WALK_OK ||
      fstatat(target_parent.fd, file.parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || st.st_dev != file.device || st.st_ino != file.inode)
    return not_extracted(x, info.name,
                         "the hard link's target " + display_name(target.c_str()) +
                             " is no longer the extracted file; not extracted");
  const char* target_leaf = file.parts.back().c_str();
  // The link shares the file's inode: its mode and time are the file's.
  extract_node(x, info, parts, 0, "the hard link", [&](int dir_fd, const char* name) {
    return linkat(target_parent.fd, target_leaf, dir_fd, name, 0);
  });
}

void extract_directory(Extractor& x, const EntryInfo& info, const std::vector<std::string>& parts) {
  int parent = -1;
  if (!open_parent(x, info.name, parts, &parent)) return;
  const char* leaf = parts.back().c_str();
  if (mkdirat(parent, leaf, 0700) == 0) {
    note_created(&x.created, parent, leaf);
  } else {
    const int error = errno;
    struct stat st;
    if (error != EEXIST || fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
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
  const uint32_t parent_node = x.walked_nodes.empty() ? 0 : x.walked_nodes[parts.size() - 2];
  x.directories.push_back({x.names.child(parent_node, parts.back()), info.mode, info.mtime});
}

// The modes and times of the directories, each after every directory below
// it (a parent whose new mode takes away search permission must come after
// everything below it): the named directories are visited depth first from
// the root and each is set when it is left.  Only the deepest directories
// of the visit stay open; one above them is opened again from below
// through "..", checked to be the same directory, else from the root.
void finish_directories(Extractor& x) {
  if (x.directories.empty()) return;
  constexpr uint32_t NONE = UINT32_MAX;
  const size_t n = x.names.nodes.size();
  // The nodes on the way to a directory to set, their children, their records.
  std::vector<uint8_t> needed(n, 0);
  std::vector<uint32_t> first_child(n, NONE), next_sibling(n, NONE);
  std::vector<uint32_t> first_record(n, NONE), next_record(x.directories.size(), NONE);
  for (size_t r = x.directories.size(); r-- > 0;) {
    const uint32_t node = x.directories[r].node;
    next_record[r] = first_record[node];
    first_record[node] = static_cast<uint32_t>(r);
    for (uint32_t at = node; at != 0 && !needed[at]; at = x.names.nodes[at].first) needed[at] = 1;
  }
  for (size_t i = n; i-- > 1;) {
    if (!needed[i]) continue;
    const uint32_t parent = x.names.nodes[i].first;
    next_sibling[i] = first_child[parent];
    first_child[parent] = static_cast<uint32_t>(i);
  }
  struct Visit {
    uint32_t node;
    UniqueFd fd;      // -1 when closed, or when it could not be opened (error set)
    DirectoryId id;
    uint32_t next;    // the next child to visit
    int error;
  };
  auto identity = [](int fd, DirectoryId* id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
  };
  // From the root by names, as open_beneath walks.
  auto open_from_root = [&](uint32_t node, UniqueFd* out) {
    const std::string path = x.names.path(node);
    const std::vector<std::string> parts = split(path.c_str());
    std::string where;
    return open_beneath(x.root, parts, parts.size(), nullptr, out, &where) == WALK_OK;
  };
  std::vector<Visit> stack;
  stack.push_back({0, UniqueFd(dup(x.root)), {}, first_child[0], 0});
  if (stack[0].fd.fd < 0 || !identity(stack[0].fd.fd, &stack[0].id)) stack[0].error = errno;
  while (!stack.empty()) {
    Visit& top = stack.back();
    if (top.next != NONE) {
      const uint32_t child = top.next;
      top.next = next_sibling[child];
      Visit v{child, UniqueFd(), {}, first_child[child], top.error};
      if (v.error == 0) {
        v.fd = UniqueFd(openat(top.fd.fd, x.names.nodes[child].second.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (v.fd.fd < 0 || !identity(v.fd.fd, &v.id)) {
          v.error = errno;
          v.fd.reset();
        }
      }
      stack.push_back(std::move(v));
      if (stack.size() > EXTRACT_OPEN_DIRECTORIES)
        stack[stack.size() - 1 - EXTRACT_OPEN_DIRECTORIES].fd.reset();
      continue;
    }
    // Leaving it: the directory above is made open again first, while this
    // one can still be searched.
    Visit left = std::move(top);
    stack.pop_back();
    if (!stack.empty() && stack.back().error == 0 && stack.back().fd.fd < 0) {
      Visit& up = stack.back();
      DirectoryId id{};
      UniqueFd fd;
      if (left.fd.fd >= 0) fd = UniqueFd(openat(left.fd.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.fd < 0 || !identity(fd.fd, &id) || id != up.id) {
        fd.reset();
        if (!open_from_root(up.node, &fd) || !identity(fd.fd, &id) || id != up.id) {
          fd.reset();
          up.error = errno != 0 ? errno : ENOENT;
        }
      }
      up.fd = std::move(fd);
    }
    for (uint32_t r = first_record[left.node]; r != NONE; r = next_record[r]) {
      const DirectoryTimes& d = x.directories[r];
      errno = left.error;
      if (left.error == 0 && d.record != nullptr) {
        if (metadata_restore(x.opts, left.fd.fd, -1, nullptr, *d.record, d.record->name.c_str()) != 0)
          ++x.left_out;
        continue;
      }
      if (left.error != 0 || fchmod(left.fd.fd, permission_bits(x, d.mode)) != 0 ||
          !set_time(left.fd.fd, d.mtime)) {
        const std::string path = x.names.path(left.node);
        not_extracted(x, path.c_str(), "cannot set the mode and time: " + error_text(errno));
      }
    }
  }
}

// The bytes of an inconsistent entry stay reachable: they are written as a
// regular file named after the entry with ".data" added ("d/" gives
// "d.data"), which the message names.  A directory or a FIFO is made as
// well; a link or a device that its data cannot describe is not.
void keep_inconsistent(Extractor& x, const EntryInfo& info, int kind, const char* problem,
                       const std::string& clean, DataSpool& data) {
  ++x.inconsistent;
  const std::vector<std::string> parts = split(clean.c_str());
  if (kind == ENTRY_KIND_DIRECTORY && !parts.empty()) extract_directory(x, info, parts);
  if (kind == ENTRY_KIND_FIFO && !parts.empty()) extract_special(x, info, parts, kind, nullptr);
  std::fflush(stdout);
  if (data.size() == 0 || parts.empty()) {
    print_err("%s: %s: inconsistent entry: %s; not extracted\n", program_name,
              display_name(info.name).c_str(), problem);
    return;
  }
  const std::string kept = clean + ".data";
  print_err("%s: %s: inconsistent entry: %s; its %llu bytes extracted as %s\n", program_name,
            display_name(info.name).c_str(), problem, static_cast<unsigned long long>(data.size()),
            display_name(kept.c_str()).c_str());
  const std::vector<std::string> kept_parts = split(kept.c_str());
  int parent = -1;
  if (!open_parent(x, kept.c_str(), kept_parts, &parent)) return;
  write_file_at(x, kept.c_str(), parent, kept_parts.back().c_str(), info.mode & 0666,
                info.mtime, data);
}

// One selected entry, decoded: placed by its kind.  Runs in archive order.
// -v: the entry's name on standard output before it is made, as tar x -v
// prints it (any message about it follows).
void tell_verbose(const Extractor& x, const char* name) {
  if (x.opts->verbose) print_out("%s\n", display_name(name).c_str());
}

void extract_entry(Extractor& x, EntryJob* job) {
  const EntryInfo& info = job->item.info;
  // The recovery record with a damaged header is no entry to tell.
  const bool record_like = job->decode && job->spool_error == 0 && job->outcome != DECODE_FAILED &&
                           recovery_entry_resembles_record(&info, job->data->head(),
                                                           job->data->head_size()) != 0;
  if (!record_like) tell_verbose(x, info.name);
  if (!job->decode) {
    not_extracted(x, info.name, "name leaves the target directory; not extracted");
    return;
  }
  if (job->spool_error != 0) {
    not_extracted(x, info.name, "cannot write: " + error_text(job->spool_error));
    return;
  }
  if (job->outcome == DECODE_FAILED) {
    std::fflush(stdout);
    print_err("%s: %s: cannot be recovered; not extracted\n", program_name,
              display_name(info.name).c_str());
    ++x.unrecoverable;
    return;
  }
  // The recovery record with a damaged header is no file to make; -T tells
  // it and -R mends it.
  if (recovery_entry_resembles_record(&info, job->data->head(), job->data->head_size()) != 0) return;
  if (job->rebuilt > 0) {
    print_out("%s: rebuilt from the record in memory\n", display_name(info.name).c_str());
    ++x.rebuilt;
  }
  if (job->outcome == DECODE_CORRECTED) {
    print_out("%s: %d bit error(s) corrected in memory\n", display_name(info.name).c_str(),
              job->corrected);
    ++x.corrected;
  } else if (job->outcome == DECODE_CANDIDATE) {
    print_out("%s: recovered beyond the code's reach by a candidate repair\n",
              display_name(info.name).c_str());
    ++x.candidates;
  }
  DataSpool& data = *job->data;
  const int kind = entry_kind(&info);
  const char* problem = entry_problem(&info, data.bytes(), data.size(), *x.earlier);
  if (problem != nullptr) return keep_inconsistent(x, info, kind, problem, job->clean, data);
  const std::vector<std::string> parts = split(job->clean.c_str());
  if (parts.empty()) {
    // The target directory itself: its own entry is left alone, but the data
    // of a file entry with such a name has nowhere to go and must be reported.
    if (kind != ENTRY_KIND_DIRECTORY)
      not_extracted(x, info.name, "names the target directory itself; not extracted");
    return;
  }
  switch (kind) {
    case ENTRY_KIND_DIRECTORY: extract_directory(x, info, parts); break;
    case ENTRY_KIND_FILE: extract_file(x, info, parts, data); break;
    case ENTRY_KIND_SYMLINK: extract_symlink(x, info, parts, data.bytes(), data.size()); break;
    case ENTRY_KIND_HARDLINK: extract_hardlink(x, info, parts, data.bytes(), data.size()); break;
    case ENTRY_KIND_FIFO:
    case ENTRY_KIND_CHAR_DEVICE:
    case ENTRY_KIND_BLOCK_DEVICE: extract_special(x, info, parts, kind, data.bytes()); break;
    default: {
      char type[16];
      std::snprintf(type, sizeof type, "%06o", info.mode & 0170000u);
      not_extracted(x, info.name,
                    std::string("an entry of file type ") + type + " cannot be created; not extracted");
      break;
    }
  }
}

// An archive with catalogs.  Blocks are decoded only when a selected file
// lies in them; the worker of a block checks each whole file it holds
// against its SHA-256 and writes it to its own temporary file, and writes
// the pieces of larger files into their temporary file at their offsets
// (made, at the full size, when the first block is submitted).  The pieces
// of a large file are hashed in order as their blocks commit.  The
// catalog's commit places the files it describes, in its order.
bool pwrite_all(int fd, const uint8_t* data, uint64_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

class BlockWriter;

struct SolidExtract {
  SolidArchive solid;
  std::vector<bool> selected;                        // by file
  std::vector<SolidFileState> states;                // by file
  std::vector<std::unique_ptr<DataSpool>> spools;    // by file: its proven or filling temporary file
  std::vector<int> write_errors;                     // by file: errno of a failed write
  std::map<size_t, size_t> described;                // an ordinary entry's position: its file
  // By file, for a whole file that its block's writer gave its owner, mode,
  // time and xattrs already: the status of that (-1: not given) and its
  // lines, told once the file is in place.
  std::vector<int> restored;
  std::vector<CapturedMessages> restore_lines;
  BlockWriter* writer = nullptr;
};

// The writes of the files a decoded block holds.  The worker that decoded a
// block hands them to the writer thread when it is idle, and goes on
// decoding; when the writer is busy, the worker writes them itself.  So on
// few threads the writing runs beside the decoding, on many every worker
// writes its own blocks as they come, and the writer never holds more than
// one block.  With one thread (-j 1) a write runs at once, where it is
// handed over.  The writes print nothing: they leave their results in the
// files' slots of SolidExtract, which a commit reads after wait() or
// drain().
class BlockWriter {
 public:
  BlockWriter(int threads, size_t files) : ready_(files, 0) {
    if (threads < 2) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Out of threads: every write runs where it is handed over.
    }
  }
  ~BlockWriter() {
    drain();
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  void submit(std::function<void()> write) {
    if (thread_.joinable()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty() && !writing_) {
        queue_.push_back(std::move(write));
        wake_.notify_all();
        return;
      }
    }
    write();
  }

  // Called by a write: file f is written (or will not be).
  void ready(size_t f) {
    if (!thread_.joinable()) return;
    bool waited = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_[f] = 1;
      waited = waiting_ > 0;
    }
    if (waited) done_.notify_all();
  }

  // Returns once the write of file f is done, or no write is left waiting
  // or running (a file whose block gave no write, a file of several
  // pieces); writes still waiting are run here rather than waited for.
  void wait(size_t f) {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    while (ready_[f] == 0 && !(queue_.empty() && running_ == 0)) {
      if (!queue_.empty()) {
        run_one(lock);
        continue;
      }
      ++waiting_;
      done_.wait(lock);
      --waiting_;
    }
  }

  // Every write handed over so far is done when this returns.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty()) run_one(lock);
    ++waiting_;
    done_.wait(lock, [&] { return running_ == 0; });
    --waiting_;
  }

 private:
  // Runs the write at the front, on the writer or on a thread that would
  // otherwise wait for it.
  void run_one(std::unique_lock<std::mutex>& lock) {
    std::function<void()> write = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    write();
    write = nullptr;  // the block's data goes before the count says so
    lock.lock();
    --running_;
    if (waiting_ > 0) done_.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      writing_ = true;
      run_one(lock);
      writing_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;  // at most one block
  bool writing_ = false;  // the writer thread is at a write
  int running_ = 0;
  int waiting_ = 0;             // threads in wait or drain
  std::vector<uint8_t> ready_;  // by file: written
  bool stop_ = false;
  std::thread thread_;
};

// The writes of one decoded block: each selected whole file that matched its
// SHA-256 into its own temporary file below the root, sealed with its owner,
// mode, time and xattrs (what that prints is kept for the commit that places
// it); each piece of a larger file into that file's temporary file at its
// offset, its writeback started at once, so that the sync at the end has less
// left to wait for.  A failed write is left in the file's write_errors slot.
void write_block_files(SolidExtract& s, BlockWriter& writer, const KestoOptions* opts,
                       const std::vector<CatalogUse>& uses, const std::vector<int>& verdicts,
                       const uint8_t* data, int root) {
  const CatalogIndex& index = s.solid.index;
  for (size_t u = 0; u < uses.size(); ++u) {
    const size_t f = uses[u].file;
    if (!s.selected[f]) continue;
    const CatalogFile& file = index.files[f];
    const CatalogPiece& piece = file.pieces[uses[u].piece];
    if (file.pieces.size() > 1) {
      const DataSpool* large = s.spools[f].get();
      if (large == nullptr) continue;
      const UniqueFd fd(openat(large->spill_dir(), large->spill_name().c_str(),
                               O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.fd < 0 || !pwrite_all(fd.fd, data + piece.offset, piece.length, piece.file_offset)) {
        s.write_errors[f] = errno != 0 ? errno : EIO;
        continue;
      }
      sync_file_range(fd.fd, static_cast<off_t>(piece.file_offset), static_cast<off_t>(piece.length),
                      SYNC_FILE_RANGE_WRITE);
      continue;
    }
    if (u < verdicts.size() && verdicts[u] == 1) {
      auto spool = std::make_unique<DataSpool>(root, 0);
      int error = spool->begin_file();
      if (error == 0) error = spool->write(data + piece.offset, piece.length);
      if (error == 0)
        error = spool->seal_applied([&](int fd) {
          MessageCapture capture(&s.restore_lines[f]);
          s.restored[f] = metadata_restore(opts, fd, -1, nullptr, file.record, file.record.name.c_str());
        });
      if (error != 0) {
        s.write_errors[f] = error;
        s.restored[f] = -1;
        s.restore_lines[f].clear();
      } else {
        s.spools[f] = std::move(spool);
      }
    }
    writer.ready(f);
  }
}

// Applies the record to the node just placed at parts (not a directory,
// whose turn comes at the end, nor a hard link, which shares its inode).
void restore_placed(Extractor& x, const std::vector<std::string>& parts, const CatalogRecord& r) {
  int parent = -1;
  std::string where;
  if (cached_walk(x, parts, parts.size() - 1, &parent, &where) != WALK_OK) return;
  if (metadata_restore(x.opts, -1, parent, parts.back().c_str(), r, r.name.c_str()) != 0) ++x.left_out;
}

// Whether the extraction of one node left it in place: no refusal and no
// loss was counted on the way.
struct Placement {
  const Extractor& x;
  uint32_t before;
  explicit Placement(const Extractor& e) : x(e), before(e.left_out + e.unrecoverable + e.inconsistent) {}
  bool placed() const { return x.left_out + x.unrecoverable + x.inconsistent == before; }
};

// A file of several pieces with a lost one: its good bytes go to NAME.data,
// the lost ranges left as holes (zeros); never to the file's own name.
void keep_partial(Extractor& x, const CatalogRecord& r, const std::string& clean, DataSpool& spool) {
  const std::string kept = clean + ".data";
  std::fflush(stdout);
  int error = spool.spilled() ? spool.reopen_file() : EIO;
  if (error == 0) error = spool.seal(r.mode & 0666, r.mtime);
  if (error != 0) {
    spool.reset();
    not_extracted(x, r.name.c_str(), "cannot write: " + error_text(error));
    return;
  }
  print_err("%s: %s: its readable bytes extracted as %s, the lost ones zero-filled\n", program_name,
            display_name(r.name.c_str()).c_str(), display_name(kept.c_str()).c_str());
  const std::vector<std::string> kept_parts = split(kept.c_str());
  int parent = -1;
  if (!open_parent(x, kept.c_str(), kept_parts, &parent)) return;
  write_file_at(x, kept.c_str(), parent, kept_parts.back().c_str(), r.mode & 0666, r.mtime, spool);
}

// One selected file of a catalog, at the catalog's commit.
void extract_record(Extractor& x, SolidExtract& s, size_t f) {
  const CatalogFile& file = s.solid.index.files[f];
  const CatalogRecord& r = file.record;
  const char* name = r.name.c_str();
  if (file.source == CATALOG_FILE_DESCRIBED) {
    // Placed by its own entry's job; told here only when that entry is lost.
    if (file.lost) {
      tell_verbose(x, name);
      std::fflush(stdout);
      print_err("%s: %s: cannot be recovered; not extracted\n", program_name, display_name(name).c_str());
      ++x.unrecoverable;
    }
    return;
  }
  tell_verbose(x, name);
  EntryInfo info = catalog_record_info(r);
  info.mode = r.mode;
  const int kind = solid_record_kind(r);
  if (file.source == CATALOG_FILE_BLOCKS) s.writer->wait(f);
  DataSpool* spool = s.spools[f].get();
  if (file.source == CATALOG_FILE_BLOCKS) {
    int verdict = solid_verdict(s.solid, f, &s.states[f]);
    if (verdict == SOLID_OK && s.write_errors[f] != 0) {
      if (spool != nullptr) spool->reset();
      return not_extracted(x, name, "cannot write: " + error_text(s.write_errors[f]));
    }
    if (verdict == SOLID_OK && spool == nullptr) verdict = SOLID_LOST;
    if (verdict != SOLID_OK) {
      solid_report_file(file, verdict, s.states[f], "; not extracted");
      ++x.unrecoverable;
      char* clean = clean_relative_path(name);
      if (verdict == SOLID_PARTIAL && spool != nullptr && clean != nullptr && clean[0] != '\0')
        keep_partial(x, r, clean, *spool);
      std::free(clean);
      s.spools[f].reset();
      return;
    }
  }
  char* cleaned = clean_relative_path(name);
  if (cleaned == nullptr) return not_extracted(x, name, "name leaves the target directory; not extracted");
  const std::string clean = cleaned;
  std::free(cleaned);
  const std::vector<std::string> parts = split(clean.c_str());
  if (parts.empty()) {
    if (kind != ENTRY_KIND_DIRECTORY)
      not_extracted(x, name, "names the target directory itself; not extracted");
    return;
  }
  // A link's or device's data, as an entry of its kind would hold it.
  std::string bytes;
  if (kind == ENTRY_KIND_SYMLINK || kind == ENTRY_KIND_HARDLINK) bytes = r.target;
  if (kind == ENTRY_KIND_CHAR_DEVICE || kind == ENTRY_KIND_BLOCK_DEVICE) {
    uint8_t numbers[8];
    put_le32(numbers, r.dev_major);
    put_le32(numbers + 4, r.dev_minor);
    bytes.assign(reinterpret_cast<const char*>(numbers), 8);
  }
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(bytes.data());
  if (kind != ENTRY_KIND_FILE) {
    info.data_size = bytes.size();
    const char* problem = entry_kind_problem(&info, raw, bytes.size());
    if (problem != nullptr) {
      ++x.inconsistent;
      std::fflush(stdout);
      print_err("%s: %s: inconsistent entry: %s; not extracted\n", program_name,
                display_name(name).c_str(), problem);
      return;
    }
  }
  const Placement placement(x);
  switch (kind) {
    case ENTRY_KIND_DIRECTORY: {
      const size_t before = x.directories.size();
      extract_directory(x, info, parts);
      if (x.directories.size() > before) x.directories.back().record = &r;
      return;
    }
    case ENTRY_KIND_FILE: {
      DataSpool empty(-1, 0);
      if (spool == nullptr) spool = &empty;
      else if (!spool->sealed() && spool->spilled()) {
        int error = spool->reopen_file();
        if (error == 0) error = spool->seal(permission_bits(x, r.mode), r.mtime);
        if (error != 0) {
          spool->reset();
          return not_extracted(x, name, "cannot write: " + error_text(error));
        }
      }
      extract_file(x, info, parts, *spool);
      s.spools[f].reset();
      if (s.restored[f] >= 0) {
        // Its block's writer gave it the rest already: its lines are told now that it is in place.
        if (placement.placed()) {
          replay_messages(s.restore_lines[f]);
          if (s.restored[f] != 0) ++x.left_out;
        }
        s.restore_lines[f] = CapturedMessages();
        return;
      }
      break;
    }
    case ENTRY_KIND_SYMLINK: extract_symlink(x, info, parts, raw, bytes.size()); break;
    case ENTRY_KIND_HARDLINK: extract_hardlink(x, info, parts, raw, bytes.size()); return;
    case ENTRY_KIND_FIFO:
    case ENTRY_KIND_CHAR_DEVICE:
    case ENTRY_KIND_BLOCK_DEVICE: extract_special(x, info, parts, kind, raw); break;
    default: {
      char type[16];
      std::snprintf(type, sizeof type, "%06o", r.mode & 0170000u);
      return not_extracted(x, name,
                           std::string("an entry of file type ") + type + " cannot be created; not extracted");
    }
  }
  if (placement.placed()) restore_placed(x, parts, r);
}

}  // namespace

int extract_archive(const KestoOptions* opts) {
  ArchiveSource source{};
  const int opened = source_open(opts->archive_path, &source);
  if (opened != 0) return opened;
  const UniqueFd root(open(opts->directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    print_err("%s: cannot open directory %s: %s\n", program_name, display_path(opts->directory).c_str(),
              std::strerror(errno));
    source_close(&source);
    return 2;
  }
  // A stream of blocks is copied into the target first (its catalogs come
  // after their blocks), then read as a regular file.
  const int spooled = source_spool_solid(&source, root.fd);
  if (spooled > 1) {
    source_close(&source);
    return spooled;
  }

  Extractor x{};
  x.opts = opts;
  x.root = root.fd;
  SolidExtract solid;
  const bool is_solid = solid_source(&source);
  if (is_solid) {
    const int loaded = solid_load(&source, &solid.solid, opts->threads);
    if (loaded != 0) {
      source_close(&source);
      return loaded;
    }
  }
  EarlierFiles earlier;
  x.earlier = &earlier;
  SelectorMatches matches{};
  selector_matches_init(&matches, opts->operands, opts->operand_count);
  Progress progress{};
  progress_begin(&progress, source.file_size > 0 ? static_cast<uint64_t>(source.file_size) : 0,
                 !opts->quiet);
  EntryJobs jobs{};
  jobs.threads = opts->threads;
  // Data beyond a job's memory goes to a temporary file in the target
  // directory, renamed into place at the commit.
  jobs.spill_dir = root.fd;
  jobs.keep = PIPELINE_JOB_BYTES;
  jobs.progress = &progress;
  jobs.earlier = &earlier;
  uint64_t damaged = 0;
  jobs.damaged = &damaged;
  const CatalogIndex& index = solid.solid.index;
  if (is_solid) {
    const size_t count = index.files.size();
    solid.selected.assign(count, false);
    solid.states = solid_states(solid.solid);
    solid.spools.resize(count);
    solid.write_errors.assign(count, 0);
    solid.restored.assign(count, -1);
    solid.restore_lines.resize(count);
    for (size_t f = 0; f < count; ++f) {
      const CatalogFile& file = index.files[f];
      if (file.source == CATALOG_FILE_DESCRIBED && file.entry != CATALOG_MISSING)
        solid.described[file.entry] = f;
      // Ordinary entries are selected by their own jobs, as always.
      if (file.source == CATALOG_FILE_ENTRY || (file.source == CATALOG_FILE_DESCRIBED && !file.lost))
        continue;
      solid.selected[f] = selector_matches_entry(&matches, file.record.name.c_str()) &&
                          !walk_excluded(opts->excludes, file.record.name.c_str()) &&
                          time_filter_match(&opts->filter, file.record.mtime);
    }
  }
  // The producer's part for a block or a catalog: false when no selected
  // file needs it.
  auto solid_wanted = [&](EntryJob* job, size_t position) {
    const auto uses = index.uses.find(position);
    if (uses != index.uses.end()) {
      bool needed = false;
      for (const CatalogUse& use : uses->second) {
        const size_t f = use.file;
        if (!solid.selected[f]) continue;
        needed = true;
        const CatalogFile& file = index.files[f];
        if (file.pieces.size() < 2 || solid.spools[f] != nullptr) continue;
        // The temporary file of a large file, at its full size: its pieces
        // are written into it at their offsets, lost ones stay zeros.
        auto spool = std::make_unique<DataSpool>(root.fd, 0);
        int error = spool->begin_file();
        if (error == 0 && ftruncate(spool->spill_fd(), static_cast<off_t>(file.record.size)) != 0)
          error = errno;
        // The pieces' workers open it by name: a run of many large files
        // holds no descriptor for each.
        if (error == 0) error = spool->close_file();
        if (error != 0) solid.write_errors[f] = error;
        else solid.spools[f] = std::move(spool);
      }
      job->keep = std::min(job->item.info.data_size, SOLID_BLOCK_DATA_MAX);
      return needed;
    }
    job->decode = false;
    const auto files = solid.solid.files_of.find(position);
    if (files != solid.solid.files_of.end())
      for (size_t f : files->second)
        if (solid.selected[f]) return true;
    return solid.solid.losses_at.count(position) != 0;
  };
  jobs.wanted = [&](EntryJob* job) {
    const EntryInfo& info = job->item.info;
    if (is_solid) {
      const size_t position = solid_position(solid.solid, job->item.offset);
      if (index.uses.count(position) != 0 || catalog_entry_is_catalog(&info))
        return solid_wanted(job, position);
      uint64_t n = 0;
      if (catalog_entry_is_block(&info, &n)) return false;  // no file of the archive lies in it
    }
    if (!selector_matches_entry(&matches, info.name) || walk_excluded(opts->excludes, info.name) ||
        !time_filter_match(&opts->filter, info.mtime))
      return false;
    char* clean = clean_relative_path(info.name);
    job->decode = clean != nullptr;
    if (clean != nullptr) job->clean = clean;
    // A regular file is written by the worker to a temporary file below the
    // root and only renamed into place at the commit.
    if (clean != nullptr && clean[0] != '\0' && entry_kind(&info) == ENTRY_KIND_FILE) {
      job->as_file = true;
      job->file_mode = permission_bits(x, info.mode);
      job->keep = 0;
    }
    std::free(clean);
    return true;
  };
  // The files of each decoded block are checked on its worker and written
  // by the block writer; the catalog's commit waits for them.
  SolidHasher hasher(opts->threads);
  BlockWriter writer(opts->threads, index.files.size());
  solid.writer = &writer;
  if (is_solid)
    jobs.after_decode = [&](EntryJob* job) {
      const size_t position = solid_position(solid.solid, job->item.offset);
      const auto uses = index.uses.find(position);
      if (uses == index.uses.end()) return;
      solid_check_block(solid.solid, position, job, &solid.selected);
      const uint8_t* data = job->data != nullptr ? job->data->bytes() : nullptr;
      if (job->outcome == DECODE_FAILED || data == nullptr) return;
      std::shared_ptr<DataSpool> block = job->data;
      const int root_fd = root.fd;
      writer.submit([&solid, &writer, opts, &uses = uses->second, verdicts = job->verdicts,
                                    block, root_fd] {
        write_block_files(solid, writer, opts, uses, verdicts, block->bytes(), root_fd);
      });
    };
  jobs.commit = [&](EntryJob* job) {
    if (is_solid) {
      const size_t position = solid_position(solid.solid, job->item.offset);
      const auto uses = index.uses.find(position);
      if (uses != index.uses.end()) {
        // The block's own lines, as an entry's; its files are told at the catalog.
        const std::string block = display_name(job->item.info.name);
        if (job->outcome == DECODE_FAILED) {
          std::fflush(stdout);
          print_err("%s: %s: cannot be recovered\n", program_name, block.c_str());
        } else {
          if (job->rebuilt > 0) {
            print_out("%s: rebuilt from the record in memory\n", block.c_str());
            ++x.rebuilt;
          }
          if (job->outcome == DECODE_CORRECTED) {
            print_out("%s: %d bit error(s) corrected in memory\n", block.c_str(), job->corrected);
            ++x.corrected;
          } else if (job->outcome == DECODE_CANDIDATE) {
            print_out("%s: recovered beyond the code's reach by a candidate repair\n", block.c_str());
            ++x.candidates;
          }
        }
        solid_block_committed(solid.solid, position, job, &solid.states, &solid.selected, &hasher);
        return 0;
      }
      if (catalog_entry_is_catalog(&job->item.info)) {
        if (solid.solid.rebuilt_catalogs.count(position) != 0) {
          print_out("%s: rebuilt from the record in memory\n", display_name(job->item.info.name).c_str());
          ++x.rebuilt;
        }
        const auto losses = solid.solid.losses_at.find(position);
        if (losses != solid.solid.losses_at.end())
          for (size_t l : losses->second) {
            solid_report_loss(index.losses[l]);
            ++x.unrecoverable;
          }
        const auto files = solid.solid.files_of.find(position);
        if (files != solid.solid.files_of.end()) {
          hasher.finish();  // the pieces of its large files are hashed
          for (size_t f : files->second)
            if (solid.selected[f]) extract_record(x, solid, f);
        }
        return 0;
      }
      const auto described = solid.described.find(position);
      if (described != solid.described.end()) {
        const CatalogRecord& r = index.files[described->second].record;
        const Placement placement(x);
        const size_t directories = x.directories.size();
        extract_entry(x, job);
        char* clean = clean_relative_path(r.name.c_str());
        const std::vector<std::string> parts = split(clean != nullptr ? clean : "");
        std::free(clean);
        const int kind = solid_record_kind(r);
        if (placement.placed() && kind == ENTRY_KIND_DIRECTORY && x.directories.size() > directories)
          x.directories.back().record = &r;
        else if (placement.placed() && !parts.empty() && kind != ENTRY_KIND_DIRECTORY &&
                 kind != ENTRY_KIND_HARDLINK)
          restore_placed(x, parts, r);
        return 0;
      }
    }
    extract_entry(x, job);
    return 0;
  };
  int status = run_entry_jobs(&source, jobs);
  writer.drain();
  if (status == 0 && is_solid) {
    const auto losses = solid.solid.losses_at.find(CATALOG_MISSING);
    if (losses != solid.solid.losses_at.end())
      for (size_t l : losses->second) {
        solid_report_loss(index.losses[l]);
        ++x.unrecoverable;
      }
  }
  source_close(&source);
  finish_directories(x);
  // The extraction is made durable as a whole, once, before success is told.
  int durable = 0;
  if (syncfs(root.fd) != 0) {
    std::fflush(stdout);
    print_err("%s: cannot sync %s: %s\n", program_name, display_path(opts->directory).c_str(),
              std::strerror(errno));
    durable = 2;
  }
  progress_end(&progress);
  std::fflush(stdout);  // keep the lines of both streams in order on a terminal
  if (x.corrected > 0)
    print_err("%s: %s: bit errors were corrected in memory only; run kesto_heal %s to write the "
              "corrections into the archive\n",
              program_name, display_path(opts->archive_path).c_str(), display_path(opts->archive_path).c_str());
  if (x.rebuilt > 0)
    print_err("%s: %s: %u %s rebuilt from the recovery record in memory only; run kesto -R %s to "
              "write them back into the archive\n",
              program_name, display_path(opts->archive_path).c_str(), x.rebuilt,
              x.rebuilt == 1 ? "entry was" : "entries were", display_path(opts->archive_path).c_str());
  if (x.candidates > 0)
    print_err("%s: %s: some entries are beyond what kesto_heal can repair; re-create the archive "
              "with kesto -c from the extracted files\n",
              program_name, display_path(opts->archive_path).c_str());
  const int unmatched = selector_matches_report(&matches);
  selector_matches_free(&matches);
  if (status != 0 || x.unrecoverable > 0 || x.inconsistent > 0 || damaged > 0) return 3;
  if (x.left_out > 0 || durable != 0) return 2;
  return unmatched;
}
