// The salvage scan: reading past damaged headers.  Where the chain of entry
// headers breaks, the scan finds the next place where it can trust a header
// again and goes on from there, so that every entry after the damage can
// still be read.  It prints nothing; the tool reports the damaged spans.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "archive/scan.h"

// A run of bytes that belongs to no entry that verifies: [from, to), so the
// span holds to - from bytes and reading resumes at offset to.
struct DamagedSpan {
  int64_t from;
  int64_t to;
};

// Walks the archive open on fd (a regular file) from offset 16 as the scan
// does, but where a header fails (CRC-32, level, poly id, name, stored bytes
// past the end of the file, an end marker that is not the file's last two
// bytes) it records a damaged span and resynchronises.
//
// Without known_offsets, the next entry is a header at a later position that
// verifies AND whose stored bytes end exactly where another verifying header
// or the file's final end marker begins: two independent checks, so that
// bytes that happen to pass one CRC-32 never make up an entry.  With
// known_offsets (the entry-header offsets of a recovery record, ascending),
// resynchronisation happens at those offsets, and one verifying header there
// is enough, unless listed headers before it failed (the list may be wrong):
// the bytes up to it are then searched first.  When none after the damage
// verifies, the rest is searched.
//
// A file whose first 16 bytes are no archive header is salvaged only when a
// resynchronisation succeeds (then its damage starts at offset 0).
//
// 0: *index holds the entries that verify, in file order; *damaged the
// spans between them, ascending, never overlapping an entry, empty only
// when the chain was whole.  -1: fd cannot be read, or the file has a
// header of another version, or no archive header and no entry that
// verifies (outputs empty).
int salvage_archive(int fd, std::span<const int64_t> known_offsets, ArchiveIndex* index,
                    std::vector<DamagedSpan>* damaged);
