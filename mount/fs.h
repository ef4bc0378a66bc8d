// The file-system operations on a mounted archive, as plain functions that
// FUSE (daemon.cpp) and the fuzz target call alike.  Results follow FUSE:
// 0 or a count on success, a negative errno on failure.  Every function may
// be called from several threads at once.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "mount/cache.h"
#include "mount/readahead.h"
#include "mount/stream.h"
#include "mount/tree.h"
#include "mount/xattrs.h"

// The proof of one streamed entry, made once by its first opener.
struct MountProofSlot {
  std::mutex lock;
  int state = 0;  // 0 not yet proven, 1 proven, 2 cannot be recovered
  MountProof proof;
};

struct MountFs {
  std::string archive;  // the path as given, for log lines
  int fd = -1;          // the archive, read with pread; holds the shared lock
  uid_t uid = 0;        // the mounting user: the owner of what no catalog describes
  gid_t gid = 0;
  // Owners from catalogs are shown when the daemon runs as root (by name
  // where the name exists here, else by id, as an extraction as root
  // restores them); otherwise every file shows the mounting user, as an
  // extraction by that user would make it.
  bool show_owners = false;
  // Whether any node has extended attributes, and any of them an ACL.  An
  // archive without them answers no xattr request at all, so that the
  // kernel stops asking (ls -l asks twice per file).
  bool has_xattrs = false;
  bool has_acls = false;
  // The attributes, held up to a budget and read again from the catalogs
  // (their entries here, by MountXattrRef::catalog) when dropped.
  MountXattrs xattrs;
  std::vector<MountEntry> catalogs;
  MountTree tree;
  MountCache cache;
  std::mutex proofs_lock;
  std::unordered_map<int64_t, std::shared_ptr<MountProofSlot>> proofs;
  // Open files; those the kernel has not released when the loop ends (a
  // signal) are freed by fs_close.
  std::mutex handles_lock;
  std::unordered_set<struct MountHandle*> handles;
  MountReadahead readahead;
  // Per entry: set once its data was proven whole.  An open of a proven
  // entry does not decode it again (the kernel's page cache usually holds
  // its pages); a read that misses the cache decodes and proves it anew.
  std::unique_ptr<std::atomic<bool>[]> proven;
  // Per file: the check of its own SHA-256 (files in one block), 0 not yet
  // made, 1 matched, 2 differed.
  std::unique_ptr<std::atomic<uint8_t>[]> checked;
  // Per piece: set once its loss was logged, so that a lost file or range
  // gives one log line however often it is read.
  std::unique_ptr<std::atomic<bool>[]> logged;
  // Per catalog: set once it was logged that its xattrs cannot be read again.
  std::unique_ptr<std::atomic<bool>[]> catalog_logged;
};

// An open regular file.
struct MountHandle {
  int64_t file;
  std::mutex lock;                        // guards everything below
  int64_t held = -1;                      // the cached entry whose data is kept while open
  std::shared_ptr<const MountBytes> data; // its proven data
  int64_t streamed = -1;                  // the streamed entry the cursor reads
  std::shared_ptr<MountProofSlot> proof;  // its proof
  MountCursor cursor;
  uint64_t next = 0;                      // where the last read ended (read-ahead on sequential reads)
};

// Opens the archive, takes a shared lock on it (so that a heal, which needs
// an exclusive one, is refused while it is mounted), scans it and builds the
// tree.  0; otherwise the exit status after a message on standard error:
// 2 when it cannot be opened or locked, 3 when the scan refuses it.
int fs_open(MountFs* fs, const char* path, uint64_t cache_bytes);
// Starts `threads` read-ahead workers (see readahead.h); 0 starts none.
// Called once the process will not fork any more.
void fs_start_readahead(MountFs* fs, int threads);
// Stops the read-ahead, frees the open files left and closes the archive,
// which releases the lock.
void fs_close(MountFs* fs);

// 0 with the attributes of path; -ENOENT.
int fs_getattr(MountFs* fs, const char* path, struct stat* st);
// Calls fill for ".", "..", then every child of the directory, from the
// `offset`-th of these on, with the offset of the one after it; stops when
// fill gives true.  0, -ENOENT, -ENOTDIR.
int fs_readdir(MountFs* fs, const char* path, uint64_t offset,
               const std::function<bool(const char* name, const struct stat* st, uint64_t next)>& fill);
// The link's target, NUL-terminated and cut to size - 1 bytes; 0, -ENOENT,
// -EINVAL (not a link), -EIO (cannot be recovered).
int fs_readlink(MountFs* fs, const char* path, char* buf, size_t size);
// Opens a regular file for reading and proves its data: a file that is its
// entry's data, or lies in one block, is decoded into the cache (unless it
// was proven before) or through the verification pass of a streamed entry,
// and a file in one block must match its own SHA-256; a file over several
// blocks decodes each block when a read first touches it.  An open file
// keeps its decoded data until it is released.  0 with *handle; -ENOENT,
// -EISDIR, -EACCES for any other kind, -EROFS when asked to write, -EIO.
int fs_open_file(MountFs* fs, const char* path, int flags, MountHandle** handle);
// Bytes copied to buf (0 at the end), or -EIO when a byte asked for cannot
// be recovered.
int fs_read(MountFs* fs, MountHandle* handle, char* buf, size_t size, off_t offset);
void fs_release(MountFs* fs, MountHandle* handle);

// The extended attribute `name` of path into value: its length (only the
// length when size is 0); -ENOENT, -ENODATA when the file has none of that
// name, -ERANGE when size is too small.
int fs_getxattr(MountFs* fs, const char* path, const char* name, char* value, size_t size);
// The names of path's extended attributes, each ending with a NUL, into
// list: their total length (only the length when size is 0); -ENOENT,
// -ERANGE when size is too small.
int fs_listxattr(MountFs* fs, const char* path, char* list, size_t size);
