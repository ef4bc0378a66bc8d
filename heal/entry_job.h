// One entry of the heal pass as a pipeline job: the work function reads the
// entry from the archive by position, decides its outcome and writes the
// entry to the job's output; the pass commits the results in archive order.
// Internal to the heal tool.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "archive/scan.h"
#include "archive/support.h"
#include "common/pipeline.h"
#include "common/progress.h"
#include "heal/cli.h"

// What every job of one pass shares, read only.
struct EntryJobContext {
  const HealOptions* opts;
  int archive_fd;        // the locked archive, read with pread
  uint64_t archive_size; // its size when the pass began
  const char* target;    // for messages
  uint64_t stream_from;  // entries with at least this many stored bytes are streamed
  int helpers;           // threads that strip the pieces of a streamed entry ahead; 0: none
  std::atomic<int>* helper_pool;  // helper threads that no streamed entry holds now
  Progress* progress;             // the pass's progress line, advanced by commits and by a
                                  // streamed entry while it writes at the head of the order
};

enum class EntryOutcome { skipped, unchanged, healed, uncorrectable };

// The result of one job, handed to its commit.
struct EntryJobResult {
  int status = 0;  // 0, or the fatal status (2 write failure, 3 damaged archive)
  EntryOutcome outcome = EntryOutcome::unchanged;
  int32_t corrected = 0;            // bits corrected, counted when healed
  bool protection_changed = false;  // healed with another polynomial, or the layer removed
  std::string healed_line;          // standard output, printed once the entry is written
  CapturedMessages messages;        // what the entry printed before its write
  uint64_t bytes = 0;               // the entry's bytes in the job's output
  uint64_t progressed = 0;          // of its span, what the job already counted on the line
};

// The work of one entry, appended to the job's output.  Messages that
// precede the entry's write are printed (the caller captures them); the
// healed line is left to the commit, which prints it only when the entry
// reached the output.  Only an entry of at least stream_from stored bytes
// rewinds the job's output, so such an entry must be alone in its job.
// Returns result->status.
int heal_entry_job(const EntryJobContext& ctx, const IndexEntry& entry, PipelineJob* job,
                   EntryJobResult* result);
