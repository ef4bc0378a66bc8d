// One entry of the heal pass as a pipeline job: the work function reads the
// entry from the archive by position, decides its outcome and writes the
// entry to the job's output; the pass commits the results in archive order.
// Internal to the heal tool.
#pragma once
#include <cstdint>
#include <string>

#include "archive/scan.h"
#include "common/pipeline.h"
#include "heal/cli.h"

// What every job of one pass shares, read only.
struct EntryJobContext {
  const HealOptions* opts;
  int archive_fd;        // the locked archive, read with pread
  const char* target;    // for messages
  uint64_t stream_from;  // entries with at least this many stored bytes are streamed
};

enum class EntryOutcome { skipped, unchanged, healed, uncorrectable };

// The result of one job, handed to its commit.
struct EntryJobResult {
  int status = 0;  // 0, or the fatal status (2 write failure, 3 damaged archive)
  EntryOutcome outcome = EntryOutcome::unchanged;
  int32_t corrected = 0;            // bits corrected, counted when healed
  bool protection_changed = false;  // healed with another polynomial, or the layer removed
  std::string healed_line;          // standard output, printed once the entry is written
};

// The work of one entry.  Messages that precede the entry's write are
// printed (and so captured by the pipeline); the healed line is left to the
// commit, which prints it only when the entry reached the output.  Returns
// result->status.
int heal_entry_job(const EntryJobContext& ctx, const IndexEntry& entry, PipelineJob* job,
                   EntryJobResult* result);
