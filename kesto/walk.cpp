// The tree walk of -c.  Each operand is looked at without following a link
// in its last component; a directory is opened with O_NOFOLLOW, listed,
// yielded, and its children are visited in byte order relative to its
// descriptor, so nothing below an operand is reached through a symbolic link
// and the same tree always gives the same order.  Files are not opened here:
// a file node carries its directory, and the job that stores it opens it.  A file that shares its
// inode with a file yielded earlier becomes a hard link to that one.  Names
// already yielded (overlapping operands such as "t t/a") and directories
// reached a second time are not yielded again, with one notice each.  The
// directories being walked are kept on a stack of the walker's own, so the
// depth of a tree costs memory, never machine stack, and only the deepest
// of them stay open.
#include "kesto/walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include "archive/format.h"
#include "archive/support.h"

namespace {

// The longest target a link entry holds; the format's limit, below PATH_MAX.
constexpr size_t LINK_TARGET_MAX = 4095;

using Id = std::pair<dev_t, ino_t>;

using Dir = std::shared_ptr<const WalkDir>;

// Directories held open by the stack of the walk: the deepest ones.  An
// ancestor beyond them is closed and opened again when the walk comes back
// to it, so a tree of any depth needs this many descriptors at most (and the
// nodes still waiting to be stored hold their own).
constexpr size_t WALK_OPEN_DIRECTORIES = 32;

// A directory being walked: its children in byte order and the next one to
// visit.  The walk keeps these on a stack of its own, never on the machine
// stack, so the depth of a tree is bounded by memory only.
struct Frame {
  Dir dir;                   // null while closed (see WALK_OPEN_DIRECTORIES)
  dev_t dev;                 // what the directory was when it was opened:
  ino_t ino;                 //   a reopened one must be the same
  std::vector<std::string> children;
  size_t next = 0;
  size_t path_prefix = 0;    // length of the children's path prefix in Walker::path
  size_t name_prefix = 0;    // and of their name prefix in Walker::name
};

struct Walker {
  const WalkOptions& options;
  const std::function<int(WalkNode&)>& visit;
  bool track_names;                // several operands: names may repeat
  std::set<std::string> names;     // names yielded, when track_names
  std::set<Id> directories;        // directories walked
  // Files with more than one link, by inode: the first name and what it shares.
  std::map<Id, std::pair<std::string, std::shared_ptr<WalkLink>>> files;
  // The directories being walked, the operand's own first, and the path and
  // name of the node being visited (each frame knows its prefix of them).
  std::vector<Frame> stack;
  std::string path;
  std::string name;
  dev_t operand_dev = 0;  // the file system of the operand being walked (--one-file-system)
};

int notice(Walker& w, std::string message, bool skipped) {
  WalkNode n;
  n.kind = WALK_NOTICE;
  n.message = std::move(message);
  n.skipped = skipped;
  return w.visit(n);
}

int skip(Walker& w, const std::string& path, const std::string& why) {
  return notice(w, std::string(program_name) + ": " + display_name(path.c_str()) + ": " + why +
                       "; skipped\n",
                true);
}

int skip_errno(Walker& w, const std::string& path, int error) {
  return skip(w, path, std::string("cannot read: ") + std::strerror(error));
}

int already_stored(Walker& w, const std::string& path) {
  return notice(w, std::string(program_name) + ": " + display_name(path.c_str()) +
                       ": already stored, not added again\n",
                false);
}

bool same_file(const struct stat& st, const WalkFileId& id) {
  return st.st_dev == id.dev && st.st_ino == id.ino;
}

int yield(Walker& w, WalkNode& n) {
  if (w.track_names) w.names.insert(n.name);
  return w.visit(n);
}

// The directory's own path, from its children's prefix ("." for "", "/" for "/").
std::string frame_path(const std::string& path, const Frame& f) {
  if (f.path_prefix == 0) return ".";
  if (f.path_prefix == 1 && path[0] == '/') return "/";
  return path.substr(0, f.path_prefix - 1);
}

int visit_node(Walker& w, const Dir& dir, const char* leaf, const std::string& path,
               const std::string& name, bool operand);

// Opens, lists and yields a directory and pushes it on the walk's stack;
// its children are visited by walk_stack.
int visit_directory(Walker& w, int dir_fd, const char* leaf, const struct stat& st,
                    const std::string& path, const std::string& name) {
  auto opened = std::make_shared<WalkDir>();
  opened->owned = UniqueFd(openat(dir_fd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  opened->fd = opened->owned.fd;
  const Dir fd = opened;
  if (fd->fd < 0) return skip_errno(w, path, errno);
  const bool foreign = w.options.one_file_system && st.st_dev != w.operand_dev;
  std::vector<std::string> children;
  if (!foreign) {
    const int list_fd = dup(fd->fd);
    DIR* dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (dir == nullptr) {
      const int error = errno;
      if (list_fd >= 0) ::close(list_fd);
      return skip_errno(w, path, error);
    }
    errno = 0;
    while (const dirent* d = readdir(dir)) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
        children.emplace_back(d->d_name);
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) return skip_errno(w, path, error);
  }
  w.directories.insert({st.st_dev, st.st_ino});
  // The directory's own entry comes first; a root such as "." has no name of its own.
  if (!name.empty()) {
    WalkNode n;
    n.kind = WALK_DIRECTORY;
    n.name = name + "/";
    n.path = path;
    n.st = st;
    n.self = fd;
    if (const int status = yield(w, n)) return status;
  }
  if (foreign)
    return notice(w, std::string(program_name) + ": " + display_name(path.c_str()) +
                         ": is on another file system; its content is not stored\n",
                  false);
  std::sort(children.begin(), children.end());
  // path and name may be the walker's own buffers: the prefixes are made aside.
  std::string path_prefix = path == "." ? "" : (path == "/" ? "/" : path + "/");
  std::string name_prefix = name.empty() ? "" : name + "/";
  w.path = std::move(path_prefix);
  w.name = std::move(name_prefix);
  Frame f;
  f.dir = fd;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.children = std::move(children);
  f.path_prefix = w.path.size();
  f.name_prefix = w.name.size();
  w.stack.push_back(std::move(f));
  // The ancestor that leaves the deepest WALK_OPEN_DIRECTORIES is closed.
  if (w.stack.size() > WALK_OPEN_DIRECTORIES)
    w.stack[w.stack.size() - 1 - WALK_OPEN_DIRECTORIES].dir.reset();
  return 0;
}

// Opens again the closed directory of frame `at`, below the frame under it
// (from its own descriptor `child`, when that frame was just left, through
// ".."); it must be the very directory walked before.  False when it cannot
// be reached any more.
bool reopen(Walker& w, size_t at, const Dir& child) {
  Frame& f = w.stack[at];
  auto same = [&f](int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == f.dev &&
           st.st_ino == f.ino;
  };
  UniqueFd fd;
  if (child != nullptr) {
    fd = UniqueFd(openat(child->fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!same(fd.fd)) fd.reset();
  }
  if (fd.fd < 0) {
    // Moved meanwhile: down again from the nearest open ancestor, by the
    // names walked, each step checked.  An operand's own directory has no
    // frame above it and cannot be reached this way.
    size_t open = at;
    while (open > 0 && w.stack[open - 1].dir == nullptr) --open;
    if (open == 0) return false;
    UniqueFd current(dup(w.stack[open - 1].dir->fd));
    for (size_t i = open; i <= at && current.fd >= 0; ++i) {
      const Frame& above = w.stack[i - 1];
      current = UniqueFd(openat(current.fd, above.children[above.next - 1].c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (current.fd >= 0 && (fstat(current.fd, &st) != 0 || st.st_dev != w.stack[i].dev ||
                              st.st_ino != w.stack[i].ino))
        current.reset();
    }
    if (current.fd < 0) return false;
    fd = std::move(current);
  }
  auto opened = std::make_shared<WalkDir>();
  opened->owned = std::move(fd);
  opened->fd = opened->owned.fd;
  f.dir = opened;
  return true;
}

// Visits the children of the directories on the stack, depth first, until
// the stack is empty.
int walk_stack(Walker& w) {
  while (!w.stack.empty()) {
    const size_t top = w.stack.size() - 1;
    Frame& f = w.stack[top];
    if (f.next == f.children.size()) {
      const Dir left = std::move(f.dir);
      w.stack.pop_back();
      if (w.stack.empty() || w.stack.back().dir != nullptr) continue;
      if (!reopen(w, w.stack.size() - 1, left)) {
        Frame& parent = w.stack.back();
        parent.next = parent.children.size();  // the rest of it is out of reach
        w.path.resize(parent.path_prefix);
        const int status = skip(w, frame_path(w.path, parent), "moved while being stored");
        if (status != 0) return status;
      }
      continue;
    }
    const std::string child = f.children[f.next++];
    w.path.resize(f.path_prefix);
    w.path += child;
    w.name.resize(f.name_prefix);
    w.name += child;
    const Dir dir = f.dir;  // f moves when a child directory is pushed
    const int status = visit_node(w, dir, child.c_str(), w.path, w.name, false);
    if (status != 0) return status;
  }
  return 0;
}

int visit_file(Walker& w, const Dir& dir, const char* leaf, const struct stat& st,
               const std::string& path, const std::string& name) {
  WalkNode n;
  n.name = name;
  n.path = path;
  n.st = st;
  if (st.st_nlink > 1) {
    const auto earlier =
        w.files.emplace(Id{st.st_dev, st.st_ino}, std::make_pair(name, std::make_shared<WalkLink>()));
    n.link = earlier.first->second.second;
    if (!earlier.second) {
      n.kind = WALK_HARDLINK;
      n.target = earlier.first->second.first;
      return yield(w, n);
    }
  }
  n.kind = WALK_FILE;
  n.parent = dir;
  n.leaf = leaf;
  return yield(w, n);
}

int visit_symlink(Walker& w, const Dir& parent, const char* leaf, const struct stat& st,
                  const std::string& path, const std::string& name) {
  const int dir_fd = parent->fd;
  char target[LINK_TARGET_MAX + 1];
  const ssize_t n = readlinkat(dir_fd, leaf, target, sizeof target);
  if (n < 0) return skip_errno(w, path, errno);
  if (n == 0) return skip(w, path, "symbolic link with an empty target");
  if (static_cast<size_t>(n) > LINK_TARGET_MAX)
    return skip(w, path, "symbolic link target longer than 4095 bytes");
  WalkNode node;
  node.kind = WALK_SYMLINK;
  node.name = name;
  node.path = path;
  node.st = st;
  node.target.assign(target, static_cast<size_t>(n));
  node.parent = parent;
  node.leaf = leaf;
  return yield(w, node);
}

int visit_node(Walker& w, const Dir& dir, const char* leaf, const std::string& path,
               const std::string& name, bool operand) {
  const int dir_fd = dir->fd;
  if (w.options.excludes != nullptr && !name.empty() && walk_excluded(*w.options.excludes, name.c_str()))
    return 0;
  struct stat st;
  if (fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return skip_errno(w, path, errno);
  if (operand) w.operand_dev = st.st_dev;
  if (same_file(st, w.options.temp)) return 0;
  if (w.options.target_exists && same_file(st, w.options.target))
    return notice(w, std::string(program_name) + ": " + display_name(path.c_str()) +
                         ": is the archive being written; not stored\n",
                  false);
  const bool is_dir = S_ISDIR(st.st_mode);
  if (w.track_names && w.names.count(is_dir && !name.empty() ? name + "/" : name) != 0)
    return already_stored(w, path);
  if (is_dir && operand && w.directories.count({st.st_dev, st.st_ino}) != 0)
    return already_stored(w, path);
  if (name.size() + (is_dir ? 1 : 0) > ENTRY_NAME_MAX)
    return skip(w, path, "name longer than 65535 bytes");
  if (is_dir) return visit_directory(w, dir_fd, leaf, st, path, name);
  if (S_ISREG(st.st_mode)) return visit_file(w, dir, leaf, st, path, name);
  if (S_ISLNK(st.st_mode)) return visit_symlink(w, dir, leaf, st, path, name);
  WalkNode n;
  n.name = name;
  n.path = path;
  n.st = st;
  n.parent = dir;
  n.leaf = leaf;
  if (S_ISFIFO(st.st_mode)) {
    n.kind = WALK_FIFO;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    n.kind = WALK_DEVICE;
  } else {
    return skip(w, path, S_ISSOCK(st.st_mode) ? "socket, not stored" : "unknown file type, not stored");
  }
  return yield(w, n);
}

}  // namespace

int walk_excluded(const std::vector<std::string>& patterns, const char* name) {
  if (patterns.empty()) return 0;
  std::string bare(name);
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  for (const std::string& pattern : patterns) {
    if (fnmatch(pattern.c_str(), bare.c_str(), FNM_LEADING_DIR) == 0) return 1;
    for (size_t at = 0; at + 1 < bare.size(); ++at)
      if (bare[at] == '/' && bare[at + 1] != '/' &&
          fnmatch(pattern.c_str(), bare.c_str() + at + 1, FNM_LEADING_DIR) == 0)
        return 1;
  }
  return 0;
}

int walk_plan(const char* const* operands, int count, WalkPlan* plan) {
  *plan = WalkPlan{};
  for (int i = 0; i < count; ++i) {
    const char* given = operands[i];
    const char* relative = given;
    while (*relative == '/') ++relative;
    const bool absolute = relative != given;
    char* raw = clean_relative_path(relative);
    const std::string clean = raw != nullptr ? raw : "";
    std::free(raw);
    if (raw == nullptr ||
        (!clean.empty() && !entry_name_acceptable(clean.c_str(), clean.size()))) {
      print_err("%s: %s: only paths without '..' components can be stored\n", program_name,
                display_name(given).c_str());
      return 1;
    }
    if (absolute) plan->stripped_slash = true;
    // An empty operand names no file; it stays empty so that looking it up fails.
    std::string path;
    if (given[0] == '\0')
      path = "";
    else if (absolute)
      path = "/" + clean;
    else
      path = clean.empty() ? "." : clean;
    plan->paths.push_back(path);
    plan->names.push_back(clean);
  }
  return 0;
}

int walk_tree(const WalkPlan& plan, const WalkOptions& options,
              const std::function<int(WalkNode&)>& visit) {
  Walker w{options, visit, plan.paths.size() > 1, {}, {}, {}, {}, {}, {}, 0};
  auto base = std::make_shared<WalkDir>();
  base->fd = options.base_fd;
  const Dir root = base;
  bool slash_told = false;
  for (size_t i = 0; i < plan.paths.size(); ++i) {
    const std::string& path = plan.paths[i];
    if (!slash_told && !path.empty() && path[0] == '/') {
      slash_told = true;
      const int status =
          notice(w, std::string(program_name) + ": removing leading '/' from member names\n", false);
      if (status != 0) return status;
    }
    int status = visit_node(w, root, path.c_str(), path, plan.names[i], true);
    if (status == 0) status = walk_stack(w);
    if (status != 0) return status;
  }
  return 0;
}
