// Building the index of a mounted archive.  Names are split into components
// (empty and "." components dropped); every missing parent becomes a
// directory of mode 0755 that takes the mtime of the first entry below it.
// A later entry of the same path replaces an earlier one, as an extraction
// would; a directory stays a directory when a non-directory entry names it,
// and a file whose path becomes a parent of later entries turns into a
// directory (its data is no longer reachable); both are logged.  Entries that no catalog
// describes and catalog records go through the same placement; only what a
// node shows differs (a record adds owner, nanoseconds and xattrs).
#include "mount/tree.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

#include "archive/entry_kind.h"
#include "archive/format.h"

namespace {

constexpr uint32_t TYPE_MASK = 0170000;
constexpr uint64_t LINK_TARGET_MAX = 4095;

bool is_dir_node(const MountNode& n) { return (n.mode & TYPE_MASK) == S_IFDIR; }

std::string join(const std::vector<std::string_view>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) path += '/';
    path.append(parts[i]);
  }
  return path;
}

uint32_t new_node(MountTree* tree, uint32_t parent, std::string_view name, uint32_t mode,
                  int64_t mtime, const std::string& path) {
  const uint32_t index = static_cast<uint32_t>(tree->nodes.size());
  MountNode node{};
  node.name = std::string(name);
  node.mode = mode;
  node.mtime = mtime;
  node.ino = index + 1;
  node.nlink = 1;
  node.file = -1;
  node.xattrs = {};
  tree->nodes.push_back(std::move(node));
  tree->nodes[parent].children.push_back(index);
  tree->by_path.emplace(path, index);
  return index;
}

// The directory node for the first `count` components, made with its
// missing parents.  A file in the way is hidden, with a note naming it and
// the entry `by` that needs the directory.
uint32_t make_dirs(MountTree* tree, const std::vector<std::string_view>& parts, size_t count,
                   int64_t mtime, const std::string& by) {
  uint32_t at = 0;
  size_t from = 0;
  std::string path;
  // Entries come in tree order, so the parent of the last component is
  // usually there already: one lookup, not one per level (a tree thousands
  // of levels deep would cost the square of its depth per entry).
  if (count > 1) {
    path = join(parts, count - 1);
    auto found = tree->by_path.find(path);
    if (found != tree->by_path.end() && is_dir_node(tree->nodes[found->second])) {
      from = count - 1;
      at = found->second;
    } else {
      path.clear();
    }
  }
  for (size_t i = from; i < count; ++i) {
    if (i != 0) path += '/';
    path.append(parts[i]);
    auto found = tree->by_path.find(path);
    if (found == tree->by_path.end()) {
      at = new_node(tree, at, parts[i], S_IFDIR | 0755, mtime, path);
      continue;
    }
    at = found->second;
    MountNode& node = tree->nodes[at];
    if (!is_dir_node(node)) {
      // A file in the way of a directory: the directory wins.
      const std::string hidden =
          node.file >= 0 ? tree->files[static_cast<size_t>(node.file)].name : path;
      tree->notes.push_back(hidden + " is hidden by the directory of the same path that " + by +
                            " needs; not shown");
      node.mode = S_IFDIR | 0755;
      node.size = 0;
      node.file = -1;
      node.rdev = 0;
      node.target.clear();
    }
  }
  return at;
}

// The node a non-directory of this name goes to, made with its parents; -1
// with *why when a directory holds the name.
int64_t place_node(MountTree* tree, const std::vector<std::string_view>& parts, int64_t mtime,
                   const std::string& name, std::string* why) {
  const uint32_t parent = make_dirs(tree, parts, parts.size() - 1, mtime, name);
  const std::string path = join(parts, parts.size());
  auto existing = tree->by_path.find(path);
  if (existing == tree->by_path.end()) return new_node(tree, parent, parts.back(), 0, 0, path);
  if (is_dir_node(tree->nodes[existing->second])) {
    *why = "names a directory";
    return -1;
  }
  return existing->second;
}

// The earlier regular file a hard link names; -1 when there is none.
int64_t link_target(const MountTree& tree, std::string_view name) {
  const std::vector<std::string_view> target = tree_split_name(name);
  const int64_t found = target.empty() ? -1 : tree_lookup(tree, join(target, target.size()));
  if (found < 0 || (tree.nodes[found].mode & TYPE_MASK) != S_IFREG || tree.nodes[found].file < 0)
    return -1;
  return found;
}

// Makes node `at` share the inode of the file node `target`.
void share_inode(MountTree* tree, uint32_t at, int64_t target) {
  const MountNode t = tree->nodes[target];
  MountNode& node = tree->nodes[at];
  node.mode = t.mode;
  node.size = t.size;
  node.mtime = t.mtime;
  node.mtime_nsec = t.mtime_nsec;
  node.ino = t.ino;
  node.file = t.file;
  node.owned = t.owned;
  node.uid = t.uid;
  node.gid = t.gid;
  node.xattrs = t.xattrs;
  node.rdev = 0;
  node.target.clear();
}

int64_t add_file(MountTree* tree, const std::string& name, uint64_t size, bool check_sha,
                 const uint8_t* sha256) {
  MountFile f{};
  f.name = name;
  f.size = size;
  f.first_piece = tree->pieces.size();
  f.check_sha = check_sha;
  if (sha256 != nullptr) std::memcpy(f.sha256, sha256, 32);
  tree->files.push_back(std::move(f));
  return static_cast<int64_t>(tree->files.size() - 1);
}

void add_piece(MountTree* tree, int64_t file, const MountPiece& piece) {
  tree->pieces.push_back(piece);
  tree->files[static_cast<size_t>(file)].piece_count += 1;
}

// The file whose only piece is the whole data of entry `entry`.
int64_t add_entry_file(MountTree* tree, int64_t entry) {
  const MountEntry& e = tree->entries[static_cast<size_t>(entry)];
  const int64_t file = add_file(tree, e.name, e.data_size, false, nullptr);
  add_piece(tree, file, MountPiece{0, e.data_size, entry, 0});
  return file;
}

// Why pieces cannot be the data of a file of `size` bytes; null when they can.
const char* pieces_problem(const MountTree& tree, const std::vector<MountPiece>& pieces,
                           uint64_t size) {
  uint64_t at = 0;
  for (const MountPiece& p : pieces) {
    if (p.file_offset != at || p.length > size - at) return "has pieces that do not cover its size";
    if (p.entry >= 0) {
      const uint64_t held = tree.entries[static_cast<size_t>(p.entry)].data_size;
      if (p.offset > held || p.length > held - p.offset) return "lies outside its block";
    }
    at += p.length;
  }
  return at == size ? nullptr : "has pieces that do not cover its size";
}

}  // namespace

void tree_entry_info(const MountEntry& e, EntryInfo* info) {
  *info = EntryInfo{};
  info->flags = e.flags;
  info->data_size = e.data_size;
  info->stored_size = e.stored_size;
  info->blob_size = e.blob_size;
  info->crc16 = e.crc16;
  std::memcpy(info->sha256, e.sha256, 32);
}

std::vector<std::string_view> tree_split_name(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

void tree_init(MountTree* tree, int64_t now) {
  *tree = MountTree{};
  MountNode root{};
  root.mode = S_IFDIR | 0755;
  root.mtime = now;
  root.ino = 1;
  root.nlink = 1;
  root.file = -1;
  root.xattrs = {};
  tree->nodes.push_back(std::move(root));
  tree->by_path.emplace(std::string(), 0);
}

bool tree_needs_small_data(uint32_t mode, uint32_t flags) {
  const uint32_t type = mode & TYPE_MASK;
  if (type == S_IFCHR || type == S_IFBLK || type == S_IFLNK) return true;
  return (type == 0 || type == S_IFREG) && (flags & MOUNT_FLAG_HARDLINK) != 0;
}

int64_t tree_lookup(const MountTree& tree, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The map is keyed by std::string; one lookup key per call is cheap next
  // to the round trip through the kernel.
  auto found = tree.by_path.find(std::string(path));
  return found == tree.by_path.end() ? -1 : static_cast<int64_t>(found->second);
}

int tree_add_entry(MountTree* tree, const MountTreeInput& input, const std::string* small_data,
                   std::string* why) {
  if (input.hidden) return 0;
  const MountEntry& e = tree->entries[static_cast<size_t>(input.entry)];
  const std::vector<std::string_view> parts = tree_split_name(e.name);
  if (parts.empty()) {
    *why = "names no path";
    return -1;
  }
  // What -T and -x find wrong with the entry's data: its size, or its bytes
  // where they were loaded.
  EntryInfo info;
  tree_entry_info(e, &info);
  info.name = const_cast<char*>(e.name.c_str());
  info.mode = input.mode;
  const char* problem =
      small_data != nullptr
          ? entry_kind_problem(&info, reinterpret_cast<const uint8_t*>(small_data->data()),
                               small_data->size())
          : entry_kind_problem(&info, nullptr, e.data_size);
  const std::string inconsistent =
      problem != nullptr ? std::string("is inconsistent: ") + problem : std::string();
  auto leave_out = [why](const std::string& reason) {
    *why = reason;
    return -1;
  };
  uint32_t type = input.mode & TYPE_MASK;
  const bool dir_name = !e.name.empty() && e.name.back() == '/';
  if (dir_name || type == S_IFDIR) {
    if (problem != nullptr) tree->notes.push_back(e.name + " " + inconsistent + "; shown without its data");
    const uint32_t at = make_dirs(tree, parts, parts.size(), input.mtime, e.name);
    MountNode& node = tree->nodes[at];
    node.mode = S_IFDIR | (input.mode & 07777);
    node.mtime = input.mtime;
    return 0;
  }

  uint64_t rdev = 0;
  int64_t link_to = -1;  // the node a hard link shares
  if (type == S_IFLNK || type == S_IFCHR || type == S_IFBLK) {
    // Only a target or numbers proven whole are served, never a cut target.
    if (problem != nullptr) return leave_out(inconsistent);
    if (small_data == nullptr) return leave_out("cannot be recovered");
    if (type != S_IFLNK) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(small_data->data());
      rdev = makedev(get_le32(p), get_le32(p + 4));
    }
  } else if (type == S_IFIFO) {
    if (problem != nullptr) tree->notes.push_back(e.name + " " + inconsistent + "; shown without its data");
  } else {
    type = S_IFREG;
    if ((e.flags & MOUNT_FLAG_HARDLINK) != 0) {
      if (problem != nullptr) return leave_out(inconsistent);
      if (small_data == nullptr) return leave_out("cannot be recovered");
      link_to = link_target(*tree, *small_data);
      if (link_to < 0) return leave_out("is inconsistent: a hard link naming no earlier file");
    }
  }

  const int64_t placed = place_node(tree, parts, input.mtime, e.name, why);
  if (placed < 0) return -1;
  const uint32_t at = static_cast<uint32_t>(placed);
  if (link_to >= 0) {
    share_inode(tree, at, link_to);
    return 0;
  }
  const int64_t file = type == S_IFREG || type == S_IFLNK ? add_entry_file(tree, input.entry) : -1;
  MountNode& node = tree->nodes[at];
  node.mode = type | (input.mode & 07777);
  node.size = e.data_size;
  node.mtime = input.mtime;
  node.mtime_nsec = 0;
  node.rdev = rdev;
  node.file = file;
  node.owned = false;
  node.xattrs = {};
  node.target.clear();
  // A replaced name gets an inode of its own again.
  node.ino = at + 1;
  return 0;
}

int tree_add_record(MountTree* tree, const CatalogRecord& r, int64_t entry,
                    const std::vector<MountPiece>& pieces, MountXattrRef xattrs, std::string* why) {
  const std::vector<std::string_view> parts = tree_split_name(r.name);
  if (parts.empty()) {
    *why = "names no path";
    return -1;
  }
  auto show_meta = [&](MountNode& node) {
    node.mtime = r.mtime;
    node.mtime_nsec = r.mtime_nsec;
    node.owned = true;
    node.uid = r.uid;
    node.gid = r.gid;
    node.xattrs = xattrs;
  };
  uint32_t type = r.mode & TYPE_MASK;
  // An archive of one entry per file gives every node its ordinary entry,
  // directories and FIFOs too: only data in it makes them inconsistent.
  const uint64_t entry_bytes = entry >= 0 ? tree->entries[static_cast<size_t>(entry)].data_size : 0;
  const bool dir_name = r.name.back() == '/';
  if (dir_name || type == S_IFDIR) {
    if (r.size != 0 || entry_bytes != 0 || !pieces.empty()) {
      *why = "is a directory carrying data";
      return -1;
    }
    const uint32_t at = make_dirs(tree, parts, parts.size(), r.mtime, r.name);
    MountNode& node = tree->nodes[at];
    node.mode = S_IFDIR | (r.mode & 07777);
    show_meta(node);
    return 0;
  }

  uint64_t rdev = 0;
  int64_t link_to = -1;
  std::string target;
  int64_t file = -1;
  if (type == S_IFLNK) {
    if (!r.target.empty()) {
      target = r.target;
    } else if (entry >= 0) {
      // The target is the data of the link's own entry, as without a catalog.
      const uint64_t size = tree->entries[static_cast<size_t>(entry)].data_size;
      if (size == 0 || size > LINK_TARGET_MAX) {
        *why = "is a symbolic link without a valid target";
        return -1;
      }
      file = add_entry_file(tree, entry);
    }
    if (file < 0 && (target.empty() || target.size() > LINK_TARGET_MAX ||
                     target.find('\0') != std::string::npos)) {
      *why = "is a symbolic link without a valid target";
      return -1;
    }
  } else if (type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK) {
    // A device's entry holds its two numbers, which the record repeats.
    const bool device = type == S_IFCHR || type == S_IFBLK;
    if (r.size != 0 || (!device && entry_bytes != 0) || !pieces.empty()) {
      *why = type == S_IFIFO ? "is a FIFO carrying data" : "is a special file carrying data";
      return -1;
    }
    if (type == S_IFSOCK) {
      *why = "is a socket";
      return -1;
    }
    if (type != S_IFIFO) rdev = makedev(r.dev_major, r.dev_minor);
  } else if (r.hardlink) {
    type = S_IFREG;
    link_to = link_target(*tree, r.target);
    if (link_to < 0) {
      *why = "is a hard link naming no earlier file";
      return -1;
    }
  } else {
    type = S_IFREG;
    if (entry >= 0) {
      file = add_entry_file(tree, entry);
    } else {
      if (const char* problem = pieces_problem(*tree, pieces, r.size)) {
        *why = problem;
        return -1;
      }
      file = add_file(tree, r.name, r.size, pieces.size() == 1, r.sha256);
      for (const MountPiece& p : pieces) add_piece(tree, file, p);
    }
  }

  const int64_t placed = place_node(tree, parts, r.mtime, r.name, why);
  if (placed < 0) return -1;
  const uint32_t at = static_cast<uint32_t>(placed);
  if (link_to >= 0) {
    share_inode(tree, at, link_to);
    return 0;
  }
  MountNode& node = tree->nodes[at];
  node.mode = type | (r.mode & 07777);
  node.size = file >= 0 ? tree->files[static_cast<size_t>(file)].size : target.size();
  node.rdev = rdev;
  node.file = file;
  node.target = std::move(target);
  show_meta(node);
  node.ino = at + 1;
  return 0;
}

void tree_finish(MountTree* tree) {
  std::vector<uint32_t> names(tree->nodes.size() + 1, 0);
  for (const MountNode& n : tree->nodes) names[n.ino] += 1;
  for (MountNode& n : tree->nodes) n.nlink = is_dir_node(n) ? 1 : names[n.ino];
}
