// The entry source of the kesto modes that read an archive without changing
// it (-t, -T, -x): it yields the entries in file order, and reads their
// stored bytes; and the decoding of one entry's stored bytes.
//
// A regular file is scanned first (headers only), then each entry's header
// is read at its index offset and its stored bytes by pread, so that worker
// threads read their own entries.  A pipe, a FIFO or standard input ("-") is
// read once, front to back: the stored bytes of an item must be read in
// order, on the thread that calls source_next, before the next item.
//
// Items are entries or damaged spans.  When the scan refuses a regular file
// for its chain of headers, the salvage scan takes over (at the entry
// offsets of the archive's recovery record when it has one, else searching):
// the source then yields the entries that verify plus SOURCE_DAMAGED items
// for the bytes between, all in file order.  A stream cannot be salvaged.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/salvage.h"
#include "archive/scan.h"

enum SourceItemKind { SOURCE_ENTRY = 1, SOURCE_DAMAGED = 2 };

// One item of the source.  For an entry, `info` owns its name (release with
// source_item_free).
struct SourceItem {
  int kind;               // a SourceItemKind
  EntryInfo info;         // SOURCE_ENTRY: the header and the name
  int64_t offset;         // where the header starts (SOURCE_DAMAGED: the span's start)
  int64_t stored_offset;  // SOURCE_ENTRY: the first stored byte
  int64_t end;            // the first byte after the item
  uint64_t rebuilt;       // SOURCE_ENTRY: blocks of its header rebuilt from the recovery record
};

struct SourceRebuild;  // the archive's recovery record, loaded when first needed

struct ArchiveSource {
  const char* path;    // as typed; "-" is standard input
  int fd;              // the archive
  FILE* stream;        // the archive as a buffered stream (headers; a pipe's stored bytes)
  int seekable;        // 1: a regular file read at the index offsets
  ArchiveIndex index;  // seekable: from scan_archive, or from the salvage scan
  uint64_t next;       // seekable: the index position of the next item
  std::vector<DamagedSpan> damaged;  // seekable: the salvage scan's spans; empty for a sound chain
  size_t next_damaged;               // seekable: the next span to yield
  int64_t file_size;   // seekable: the size the scan saw; else -1
  int64_t consumed;    // stream: bytes read so far
  uint64_t unread;     // stream: stored bytes of the last item not read yet
  std::shared_ptr<SourceRebuild> rebuild;  // seekable: in-memory rebuilding from the record
  uint32_t archive_info;  // stream: from its archive header
  int peeked;             // stream: 1 when `first` (status `first_status`) is yielded next
  int first_status;
  SourceItem first;
};

// 0 with the archive open (and scanned when it is a regular file); otherwise
// the exit status after the message: 2 when it cannot be opened, 3 when the
// scan refuses it and the salvage scan finds nothing (a file that is no
// archive, or of another version).  A FIFO blocks in open until a writer
// comes, as a pipe.
int source_open(const char* path, ArchiveSource* source);
void source_close(ArchiveSource* source);

// A stream whose first entry is a block or a catalog is copied whole into a
// new temporary file in dir_fd, and the source is opened again on that file
// (removed at once), so that the modes read it as a regular file, in the
// memory of a regular file.  1 when so copied; 0 for a regular file or a
// stream of ordinary entries, whose first item source_next then yields as
// always; 2 or 3 after the message when the copy fails.
int source_spool_solid(ArchiveSource* source, int dir_fd);
// source_spool_solid into $TMPDIR, else /tmp (-t, -T); on failure the
// source is closed.
int source_spool_solid_temp(ArchiveSource* source);

// 1 with the next item in *item; 0 at the end of a sound archive; 3 after a
// message when the archive cannot be read any further (a stream that is
// truncated, has a corrupt header or trailing bytes, with the scan's words).
// A stream first skips what is left unread of the previous item.
int source_next(ArchiveSource* source, SourceItem* item);
void source_item_free(SourceItem* item);

// Reports a SOURCE_DAMAGED item: "kesto: ARCHIVE: damaged bytes FROM..TO
// skipped; entries there are lost", FROM the first damaged byte, TO the
// first byte after the span.  The mode that meets one ends with status 3.
void source_report_damaged(const ArchiveSource* source, const SourceItem* item);

// Reads `size` stored bytes of the entry `item` starting `at` bytes into
// them.  Seekable: any thread, any order.  Stream: only the item that
// source_next gave last, in order (`at` must be what was read so far).
// 0; 3 after "truncated data for NAME" (seekable) or "PATH is truncated".
int source_read_stored(ArchiveSource* source, const SourceItem* item, uint64_t at, uint8_t* buffer,
                       uint64_t size);

// Reads `size` stored bytes of the entry `item` starting `at` bytes into them,
// as the archive's recovery record proves them: every lost block of the range
// (zeroed, flipped beyond a single bit, unreadable) rebuilt in memory from its
// stripe.  Seekable only; any thread.  0 with *rebuilt the blocks that came
// back; 1 when there is no record that covers these bytes, or it cannot
// rebuild them all (no message: the caller reports the entry).
int source_read_rebuilt(ArchiveSource* source, const SourceItem* item, uint64_t at, uint8_t* buffer,
                        uint64_t size, uint64_t* rebuilt);
// As source_read_rebuilt, for stored bytes already read into buffer by
// source_read_stored: they are checked against the record and mended in place.
int source_verify_rebuilt(ArchiveSource* source, const SourceItem* item, uint64_t at, uint8_t* buffer,
                          uint64_t size, uint64_t* rebuilt);

// How an entry's data came back.
enum DecodeOutcome {
  DECODE_INTACT = 0,      // no bit needed correcting
  DECODE_CORRECTED = 1,   // bit errors within the code's reach, corrected in memory
  DECODE_CANDIDATE = 2,   // recovered beyond the code's reach by a candidate repair
  DECODE_FAILED = 3,      // cannot be recovered
};

// Decodes one entry through decode_entry.  For DECODE_INTACT, _CORRECTED and
// _CANDIDATE the data is in *data (a new buffer) with *data_size and the
// corrected bit count in *corrected; DECODE_FAILED leaves *data null, also
// when the data does not have exactly the header's data_size bytes.
int decode_stored_entry(const EntryInfo* info, const uint8_t* stored, uint8_t** data,
                        uint64_t* data_size, int32_t* corrected);

// Which selectors of the command line matched an entry, for the one line per
// selector that matched none.
struct SelectorMatches {
  char* const* selectors;
  int count;
  bool* matched;  // owned, count flags
};
void selector_matches_init(SelectorMatches* m, char* const* selectors, int count);
void selector_matches_free(SelectorMatches* m);
// True when the entry is selected (always without selectors); notes every
// selector that matches it.
bool selector_matches_entry(SelectorMatches* m, const char* name);
// "NAME: Not found in archive" for each selector that matched no entry; 2
// when there was one, else 0.
int selector_matches_report(const SelectorMatches* m);

// Reads the whole stored bytes of `item` and decodes them with
// decode_stored_entry; *outcome is its result.  When that fails (or needs a
// candidate repair) and the archive's recovery record rebuilds the lost
// blocks in memory, the rebuilt bytes are decoded instead, and *rebuilt (when
// not null) counts the blocks of the header and stored bytes that came back.
// 0; 3 when the stored bytes cannot be read (after source_read_stored's
// message).
int source_decode_whole(ArchiveSource* source, const SourceItem* item, uint8_t** data,
                        uint64_t* data_size, int32_t* corrected, int* outcome,
                        uint64_t* rebuilt = nullptr);

// True for an entry that the reading modes pass over in silence (the
// archive's recovery record, which is not one of the user's files).
bool source_item_hidden(const SourceItem* item);

// The names of the regular-file entries met so far, as stored: what a hard
// link entry may name.
using EarlierFiles = std::set<std::string>;

// Notes the entry in *earlier when it is a regular file.  Every entry is
// noted as its header is met, selected or not, decoded or not.
void earlier_files_note(EarlierFiles* earlier, const EntryInfo* info);

// Null when the decoded data of the entry can be what its kind says (for a
// hard link: the name of an earlier regular file); else why not.
const char* entry_problem(const EntryInfo* info, const uint8_t* data, uint64_t size,
                          const EarlierFiles& earlier);
