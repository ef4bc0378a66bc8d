// The pieces -P and -R share: copying an archive's covered bytes into the
// temporary file and writing a record after them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "archive/recovery.h"
#include "common/owners.h"

// Copies [from, covered) of in_fd to the same offsets of temp and, when
// percent is not 0, writes the record for [0, covered) after it; temp is left
// at its end for the end marker.  0; 2 after "cannot write ARCHIVE: reason".
int write_record_copy(int in_fd, FILE* temp, uint64_t from, uint64_t covered,
                      const std::vector<uint64_t>& offsets, int percent, int64_t mtime, int threads,
                      const char* shown_path);

// The record of a sound archive (offsets and record_at as recovery_walk_chain
// gives them) when it still describes the archive's bytes: found where its
// geometry puts it, and its entry starts where the chain has an entry (the
// last one, or one that a later entry follows).  1 with *rec and every block
// checked into *damage; 0 when there is no such record; -1 on a read error.
int load_record_of_chain(int fd, uint64_t size, const std::vector<uint64_t>& offsets,
                         int64_t record_at, int threads, RecoveryRecord* rec,
                         RecoveryDamage* damage);

// How many of damage->bad_blocks are covered (data) blocks that the record
// shows damaged: their CRC is known and does not match.  A block whose CRC
// was lost with both copies of its metadata is not known to be damaged.
uint64_t damaged_data_blocks(const RecoveryRecord* rec, const RecoveryDamage* damage);

// 1 when the finished copy at path, into which a repair rebuilt blocks
// under rec, may replace the archive: every entry that overlaps a rebuilt
// block (and no block still damaged) decodes intact (its SHA-256 matches),
// and the copy scans as a sound archive unless blocks are still damaged;
// 0 when not.  Prints nothing.  A record whose geometry lies rebuilds bytes
// that it never covered, such as its own entry header.  The entries are
// decoded on `threads` threads (1 or less: this one); the result is the same
// for every count.
int rebuilt_copy_sound(const char* path, const RecoveryRecord* rec, const RecoveryDamage* damage,
                       const RecoveryRepair* result, int threads);
