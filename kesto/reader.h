// Reading an archive for the kesto modes that do not change it: open and
// scan it, read one indexed entry, decode it and tell how it came back.
#pragma once
#include <cstdint>
#include <cstdio>

#include "archive/format.h"
#include "archive/scan.h"

// An archive opened for reading, with its index.
struct OpenArchive {
  FILE* file;          // the stream the entries are read through
  ArchiveIndex index;  // from scan_archive
};

// 0 with the archive open and scanned; otherwise the exit status after the
// message: 2 when it cannot be opened, 3 when the scan refuses it.
int open_archive(const char* path, OpenArchive* archive);
void close_archive(OpenArchive* archive);

// Reads the header and the stored bytes (a new buffer) of one indexed entry.
// 0; 3 after "cannot read entry header" or "truncated data" (nothing left
// allocated).
int read_indexed_entry(FILE* file, const IndexEntry* entry, EntryInfo* info, uint8_t** stored);

// How an entry's data came back.
enum DecodeOutcome {
  DECODE_INTACT = 0,      // no bit needed correcting
  DECODE_CORRECTED = 1,   // bit errors within the code's reach, corrected in memory
  DECODE_CANDIDATE = 2,   // recovered beyond the code's reach by a candidate repair
  DECODE_FAILED = 3,      // cannot be recovered
};

// Decodes one entry through decode_entry.  For DECODE_INTACT, _CORRECTED and
// _CANDIDATE the data is in *data (a new buffer) with *data_size and the
// corrected bit count in *corrected; DECODE_FAILED leaves *data null.
int decode_stored_entry(const EntryInfo* info, const uint8_t* stored, uint8_t** data,
                        uint64_t* data_size, int32_t* corrected);
