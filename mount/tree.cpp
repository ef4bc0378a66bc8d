// Building the index of a mounted archive.  Names are split into components
// (empty and "." components dropped); every missing parent becomes a
// directory of mode 0755 that takes the mtime of the first entry below it.
// A later entry of the same path replaces an earlier one, as an extraction
// would; a directory stays a directory when a non-directory entry names it,
// and a file whose path becomes a parent of later entries turns into a
// directory (its data is no longer reachable).
#include "mount/tree.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

#include "archive/format.h"

namespace {

constexpr uint32_t TYPE_MASK = 0170000;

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
  node.entry = -1;
  tree->nodes.push_back(std::move(node));
  tree->nodes[parent].children.push_back(index);
  tree->by_path.emplace(path, index);
  return index;
}

// The directory node for the first `count` components, made with its
// missing parents.
uint32_t make_dirs(MountTree* tree, const std::vector<std::string_view>& parts, size_t count,
                   int64_t mtime) {
  uint32_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string path = join(parts, i + 1);
    auto found = tree->by_path.find(path);
    if (found == tree->by_path.end()) {
      at = new_node(tree, at, parts[i], S_IFDIR | 0755, mtime, path);
      continue;
    }
    at = found->second;
    MountNode& node = tree->nodes[at];
    if (!is_dir_node(node)) {
      // A file in the way of a directory: the directory wins.
      node.mode = S_IFDIR | 0755;
      node.size = 0;
      node.entry = -1;
      node.rdev = 0;
    }
  }
  return at;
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
  root.entry = -1;
  tree->nodes.push_back(std::move(root));
  tree->by_path.emplace(std::string(), 0);
}

bool tree_needs_small_data(uint32_t mode, uint32_t flags) {
  const uint32_t type = mode & TYPE_MASK;
  if (type == S_IFCHR || type == S_IFBLK) return true;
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
  const MountEntry& e = input.entry;
  const std::vector<std::string_view> parts = tree_split_name(e.name);
  if (parts.empty()) {
    *why = "names no path";
    return -1;
  }
  uint32_t type = input.mode & TYPE_MASK;
  const bool dir_name = !e.name.empty() && e.name.back() == '/';
  if (dir_name || type == S_IFDIR) {
    const uint32_t at = make_dirs(tree, parts, parts.size(), input.mtime);
    MountNode& node = tree->nodes[at];
    node.mode = S_IFDIR | (input.mode & 07777);
    node.mtime = input.mtime;
    return 0;
  }

  uint64_t rdev = 0;
  int64_t entry_index = static_cast<int64_t>(tree->entries.size());
  int64_t link_to = -1;  // the node a hard link shares
  if (type == S_IFLNK) {
    if (e.data_size == 0 || e.data_size > 4095) {
      *why = "is a symbolic link without a valid target";
      return -1;
    }
  } else if (type == S_IFCHR || type == S_IFBLK) {
    if (small_data == nullptr || small_data->size() != 8) {
      *why = small_data == nullptr ? "cannot be recovered" : "is a device without its numbers";
      return -1;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(small_data->data());
    rdev = makedev(get_le32(p), get_le32(p + 4));
  } else if (type == S_IFIFO) {
  } else {
    type = S_IFREG;
    if ((e.flags & MOUNT_FLAG_HARDLINK) != 0) {
      if (small_data == nullptr) {
        *why = "cannot be recovered";
        return -1;
      }
      const std::vector<std::string_view> target = tree_split_name(*small_data);
      const int64_t found = target.empty() ? -1 : tree_lookup(*tree, join(target, target.size()));
      if (found < 0 || (tree->nodes[found].mode & TYPE_MASK) != S_IFREG ||
          tree->nodes[found].entry < 0) {
        *why = "is a hard link naming no earlier file";
        return -1;
      }
      link_to = found;
      entry_index = tree->nodes[found].entry;
    }
  }

  const uint32_t parent = make_dirs(tree, parts, parts.size() - 1, input.mtime);
  const std::string path = join(parts, parts.size());
  auto existing = tree->by_path.find(path);
  uint32_t at;
  if (existing == tree->by_path.end()) {
    at = new_node(tree, parent, parts.back(), 0, 0, path);
  } else {
    at = existing->second;
    if (is_dir_node(tree->nodes[at])) {
      *why = "names a directory";
      return -1;
    }
  }
  if (link_to < 0) tree->entries.push_back(e);
  MountNode& node = tree->nodes[at];
  if (link_to >= 0) {
    const MountNode& target = tree->nodes[link_to];
    node.mode = target.mode;
    node.size = target.size;
    node.mtime = target.mtime;
    node.ino = target.ino;
    node.entry = entry_index;
    return 0;
  }
  node.mode = type | (input.mode & 07777);
  node.size = e.data_size;
  node.mtime = input.mtime;
  node.rdev = rdev;
  node.entry = entry_index;
  // A replaced name gets an inode of its own again.
  node.ino = at + 1;
  return 0;
}

void tree_finish(MountTree* tree) {
  std::vector<uint32_t> names(tree->nodes.size() + 1, 0);
  for (const MountNode& n : tree->nodes) names[n.ino] += 1;
  for (MountNode& n : tree->nodes) n.nlink = is_dir_node(n) ? 1 : names[n.ino];
}
