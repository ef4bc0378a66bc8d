// The index of a mounted archive, built once at mount time from the scanned
// entries and the archive's catalogs: one node per path, found through a
// hash map; each directory lists its children.  A regular file's data is a
// list of pieces, each a run of bytes in one entry's data: the whole of its
// own entry (an archive of one entry per file) or runs in solid blocks.  The
// index never changes after it is built, so the worker threads read it
// without a lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/catalog.h"

// What an entry needs to be read and proven: where its stored bytes lie and
// the values of its header.  Every entry that holds data (an ordinary entry,
// a block) has one, in archive order.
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

// A run of a file's bytes inside one entry's data.
struct MountPiece {
  uint64_t file_offset;  // the file's first byte in this piece
  uint64_t length;
  int64_t entry;         // index into MountTree::entries; -1 when the block is missing
  uint64_t offset;       // the first byte in the entry's data
};

// The data of a regular file (or of a symbolic link whose target is its
// entry's data), shared by the hard links of one file.
struct MountFile {
  std::string name;      // the archive name, for log lines
  uint64_t size;
  uint64_t first_piece;  // into MountTree::pieces
  uint32_t piece_count;
  // Data in solid blocks: the record's SHA-256 of the file, checked when the
  // file lies in one block (a file over several blocks is proven piece by
  // piece by the blocks' own SHA-256).  False for a file that is its
  // entry's whole data, which the entry's SHA-256 proves.
  bool check_sha;
  uint8_t sha256[32];
};

// Where a node's extended attributes are read: its catalog (an index into
// the mount's catalogs) and the record's place among that catalog's
// records; catalog -1 for a node without attributes.
struct MountXattrRef {
  int32_t catalog = -1;
  uint32_t record = 0;
};

struct MountNode {
  std::string name;        // the last path component; "" for the root
  uint32_t mode;           // file type and permission bits, as stat gives them
  uint64_t size;           // data bytes of a file, target length of a link
  int64_t mtime;
  uint32_t mtime_nsec;
  uint64_t ino;            // shared by the hard links of one file
  uint32_t nlink;          // set by tree_finish
  uint64_t rdev;           // device numbers of a device node
  int64_t file;            // index into MountTree::files; -1 for a node without data
  bool owned;              // uid and gid come from a catalog; else the mounting user's
  uint32_t uid, gid;
  MountXattrRef xattrs;
  std::string target;      // a symbolic link's target when a catalog gives it
  std::vector<uint32_t> children;  // of a directory, in archive order
};

struct MountTree {
  std::vector<MountEntry> entries;
  std::vector<MountFile> files;
  std::vector<MountPiece> pieces;
  std::vector<MountNode> nodes;  // nodes[0] is the root
  // Path without a leading "/" ("" for the root) to node index.
  std::unordered_map<std::string, uint32_t> by_path;
  // Lines to log that the entries added last gave although they were added
  // ("NAME why"): a file hidden by a directory of the same path, an entry
  // shown without its data.  The caller logs and clears them.
  std::vector<std::string> notes;
};

// Flag bit of a hard link: its data is the name of an earlier regular file.
constexpr uint32_t MOUNT_FLAG_HARDLINK = 1u << 16;

// One ordinary entry that no catalog describes, offered to the tree.
struct MountTreeInput {
  int64_t entry;  // index into MountTree::entries
  uint32_t mode;
  int64_t mtime;
  bool hidden;    // the recovery record: never shown
};

// Adds one undescribed entry to the tree.  `small_data` is the proven data
// of a link, a hard link or a device (ignored for other kinds; null when it
// could not be recovered).  0 when added; -1 when the entry is left out,
// with the reason in *why: it cannot be recovered, or it is inconsistent as
// -T and -x tell (a link target that is empty, too long or holds a NUL byte,
// a device without its numbers, a hard link naming no earlier file), or its
// name is only "." components.  A directory or a FIFO carrying data is added
// without it, with a note.
int tree_add_entry(MountTree* tree, const MountTreeInput& input, const std::string* small_data,
                   std::string* why);

// Adds the file a catalog record describes: its data in `entry` (the
// ordinary entry of its name; -1 for none) or in `pieces` (runs in blocks,
// in file order, covering record.size bytes).  Owner, nanoseconds, link
// target and device numbers come from the record, and `xattrs` says where
// its extended attributes are read.  0 when added; -1 with *why when left
// out (an inconsistent record, a hard link naming no earlier file, a name
// that is only "." components).
int tree_add_record(MountTree* tree, const CatalogRecord& record, int64_t entry,
                    const std::vector<MountPiece>& pieces, MountXattrRef xattrs, std::string* why);

// Sets the link counts once every entry is added: the names that share an
// inode (the hard links of one file) each show their number.
void tree_finish(MountTree* tree);

// A new tree holding only the root directory (0755, mtime `now`).
void tree_init(MountTree* tree, int64_t now);

// The node of a path ("/a/b" or "a/b"; "/" and "" are the root); -1 when none.
int64_t tree_lookup(const MountTree& tree, std::string_view path);

// Whether an entry of this mode and flags needs its data at mount time: a
// link (its target is checked), a hard link, a device.
bool tree_needs_small_data(uint32_t mode, uint32_t flags);

// The path components of a stored name, without empty and "." components.
std::vector<std::string_view> tree_split_name(std::string_view name);
