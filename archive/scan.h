// The archive index scan: validates an archive in one forward pass over its
// headers and names (stored bytes are skipped, never read) and returns the
// index of its entries.  The scan prints its own messages.
#pragma once
#include <cstdint>
#include <cstdio>

struct IndexEntry {
  char* name;      // owned
  int64_t offset;  // where the EntryHeader starts
  uint64_t span;   // 80 + strlen(name) + stored_size
  int passthrough; // ENTRY_FLAG_PASSTHROUGH set
};

struct ArchiveIndex {
  IndexEntry* entries;  // owned; null while empty
  uint64_t count;
  uint64_t capacity;    // grows 64, then doubling
};

// 0: the archive is sound and all outs are set; -1: a message has been
// printed (none when the file size cannot be queried).
int scan_archive(const char* path, int* version, uint32_t* archive_info, int64_t* archive_length,
                 ArchiveIndex* index, int64_t* end_marker_offset);

// The same scan over an archive open as `file` (read from its position 0;
// `path` names it in the messages).  The caller closes the file.
int scan_archive_stream(FILE* file, const char* path, int* version, uint32_t* archive_info,
                        int64_t* archive_length, ArchiveIndex* index, int64_t* end_marker_offset);

// Frees every name and the array; leaves the index empty.
void free_archive_index(ArchiveIndex* index);

// Copies exactly count bytes in chunks of at most 64 KiB; 0, or -1 when the
// input ends early or a write is short.
int copy_bytes(FILE* in, FILE* out, uint64_t count);
