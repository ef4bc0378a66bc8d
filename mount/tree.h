// The index of a mounted archive, built once at mount time from the scanned
// entries: one node per path, found through a hash map; each directory lists
// its children.  The index never changes after it is built, so the worker
// threads read it without a lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What a node's entry needs to be read and proven: where its stored bytes
// lie and the values of its header.
struct MountEntry {
  std::string name;        // as stored
  uint64_t stored_offset;  // first stored byte in the archive file
  uint64_t stored_size;
  uint64_t blob_size;
  uint64_t data_size;
  uint32_t flags;
  uint16_t crc16;
  uint8_t sha256[32];
};

// The header fields of an entry as the archive library's decoders take them
// (no name).
struct EntryInfo;
void tree_entry_info(const MountEntry& e, EntryInfo* info);

struct MountNode {
  std::string name;        // the last path component; "" for the root
  uint32_t mode;           // file type and permission bits, as stat gives them
  uint64_t size;           // data bytes of a file, target length of a link
  int64_t mtime;
  uint64_t ino;            // shared by the hard links of one file
  uint32_t nlink;          // set by tree_finish
  uint64_t rdev;           // device numbers of a device node
  int64_t entry;           // index into MountTree::entries; -1 for a directory not listed
  std::vector<uint32_t> children;  // of a directory, in archive order
};

struct MountTree {
  std::vector<MountEntry> entries;
  std::vector<MountNode> nodes;  // nodes[0] is the root
  // Path without a leading "/" ("" for the root) to node index.
  std::unordered_map<std::string, uint32_t> by_path;
};

// Flag bit of a hard link: its data is the name of an earlier regular file.
constexpr uint32_t MOUNT_FLAG_HARDLINK = 1u << 16;

// One scanned entry offered to the tree.
struct MountTreeInput {
  MountEntry entry;
  uint32_t mode;
  int64_t mtime;
  bool hidden;  // the recovery record: never shown
};

// Adds one entry to the tree.  `small_data` is the proven data of a hard link
// or a device (ignored for other kinds; null when it could not be recovered).
// 0 when added; -1 when the entry is left out (an inconsistent link or device,
// a name that is only "." components), with the reason in *why.
int tree_add_entry(MountTree* tree, const MountTreeInput& input, const std::string* small_data,
                   std::string* why);

// Sets the link counts once every entry is added: the names that share an
// inode (the hard links of one file) each show their number.
void tree_finish(MountTree* tree);

// A new tree holding only the root directory (0755, mtime `now`).
void tree_init(MountTree* tree, int64_t now);

// The node of a path ("/a/b" or "a/b"; "/" and "" are the root); -1 when none.
int64_t tree_lookup(const MountTree& tree, std::string_view path);

// Whether an entry of this mode and flags needs its data at mount time.
bool tree_needs_small_data(uint32_t mode, uint32_t flags);

// The path components of a stored name, without empty and "." components.
std::vector<std::string_view> tree_split_name(std::string_view name);
