// The tree walk of -c: the operands in the order given, each directory
// before its children and the children in byte order, so the same tree
// always yields the same nodes in the same order.  Nothing is followed below
// an operand: every node is looked at with lstat semantics and opened
// relative to its verified parent directory with O_NOFOLLOW.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kesto/paths.h"

enum WalkKind {
  WALK_FILE,       // a regular file, to be opened as `leaf` in `parent`
  WALK_DIRECTORY,  // name ends with "/"; no data
  WALK_SYMLINK,    // `target` is the link's content, 1..4095 bytes
  WALK_HARDLINK,   // `target` is the name of the earlier file with the same inode
  WALK_FIFO,
  WALK_DEVICE,     // character or block device; st.st_rdev gives the numbers
  WALK_NOTICE,     // no node: `message` is a diagnostic to print at this point
};

// A directory the walk verified and holds open; nodes keep it alive, so that
// a file can be opened relative to it after the walk has moved on.
struct WalkDir {
  int fd = -1;    // AT_FDCWD or the -C directory for operands
  UniqueFd owned; // the directory's own descriptor below an operand
};

// Shared by the first file of an inode with several names and the later
// names that become hard links to it: the first one's job tells whether it
// was stored, and a hard link is made only when it was.
struct WalkLink {
  std::mutex mutex;
  std::condition_variable told;
  bool decided = false;
  bool stored = false;

  // Records the first file's fate; later calls change nothing.
  void tell(bool was_stored) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (decided) return;
      decided = true;
      stored = was_stored;
    }
    told.notify_all();
  }
  // Waits until told; false when not stored, or when give_up() says to stop
  // waiting (asked every 50 ms).
  bool wait(const std::function<bool()>& give_up) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!decided) {
      told.wait_for(lock, std::chrono::milliseconds(50));
      if (!decided && give_up()) return false;
    }
    return stored;
  }
};

struct WalkNode {
  WalkKind kind = WALK_NOTICE;
  std::string name;     // the archive name
  std::string path;     // the path as the user would name it (undecorated)
  struct stat st {};    // lstat of the node
  std::string target;   // link target or earlier name
  // WALK_FILE: open `leaf` relative to `parent` with O_NOFOLLOW and check that
  // it is still the regular file `st` describes (device and inode).  Links,
  // FIFOs and devices have them too, for what is read of the node itself
  // (its extended attributes).
  std::shared_ptr<const WalkDir> parent;
  std::string leaf;
  // WALK_DIRECTORY: the directory itself, as the walk opened and listed it.
  std::shared_ptr<const WalkDir> self;
  // A file with more than one name, and its hard links: see WalkLink.
  std::shared_ptr<WalkLink> link;
  std::string message;  // WALK_NOTICE only: one whole line, ending in "\n"
  bool skipped = false; // WALK_NOTICE: the line reports a path left out
};

// A file the walk must not store, by device and inode.
struct WalkFileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

struct WalkPlan {
  // The operands in order: where to find each (relative to base_fd, or
  // absolute) and the archive name it is stored under ("" for a root such
  // as "." whose children are named without a prefix).
  std::vector<std::string> paths;
  std::vector<std::string> names;
  bool stripped_slash = false;  // some operand was absolute
};

struct WalkOptions {
  int base_fd = -1;        // the directory relative paths start from (AT_FDCWD or -C)
  WalkFileId temp{};       // the archive being written: left out in silence
  bool target_exists = false;
  WalkFileId target{};     // the archive it replaces: left out with a notice
  // Names that walk_excluded leaves out, in silence, with everything below them.
  const std::vector<std::string>* excludes = nullptr;
  // A directory on another file system than its operand is stored without
  // its content, with a notice (not a skip: the run still succeeds).
  bool one_file_system = false;
};

// Whether an archive name is left out by the exclude patterns: a pattern
// matches as fnmatch(3) with FNM_LEADING_DIR (so "*" also matches "/") the
// whole name, or the part after any "/"; a directory's name is matched
// without its trailing "/".  So "*.o" leaves out every .o file, "build" every
// node named build and what is below it.  1 when excluded, else 0.
int walk_excluded(const std::vector<std::string>& patterns, const char* name);

// Checks the operands and gives their archive names.  Leading slashes are
// dropped (plan->stripped_slash says so), "." components and repeated "/"
// too.  0, or 1 after the message when an operand has a ".." component.
int walk_plan(const char* const* operands, int count, WalkPlan* plan);

// Walks the operands and hands every node and notice to `visit` in order.
// A file that shares its inode with a file yielded earlier becomes WALK_HARDLINK
// to it (whether that one can be read is known only when it is opened).
// Returns 0 when the walk is complete, or the first non-zero status that
// visit returned (the walk then stops at once).  Paths that cannot be read
// or stored are reported as skipped notices and the walk goes on.
int walk_tree(const WalkPlan& plan, const WalkOptions& options,
              const std::function<int(WalkNode&)>& visit);
