// The heal pass: every entry of a scanned, locked archive is written to the
// temporary output either as read or with a new BCH layer, after its old
// layer was stripped and its blob proven intact.  Entries are healed in
// parallel and written in archive order; the output, the messages and the
// exit status are the same for every thread count.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "archive/scan.h"
#include "heal/cli.h"

struct HealCounters {
  uint32_t healed;
  uint32_t unchanged;
  uint32_t skipped;        // skipped by selector
  uint32_t uncorrectable;  // uncorrectable (kept)
  uint64_t bits_corrected;
  // Not part of the summary: whether some entry was written with another
  // protection than it had (re-encoded with another polynomial, or its layer
  // removed), so that the output's bytes differ from the input's beyond
  // the repair of bit errors.  A scrub that only corrects bits back to what
  // was written leaves it false.  Known after the pass, before the commit
  // and rename: the point where a record over the archive's bytes is renewed.
  bool protection_changed;
  // Index positions of the entries copied to the output without being
  // proven intact (uncorrectable, skipped by selector, passthrough), in
  // order: a recovery record is never renewed over damage in them.
  std::vector<uint64_t> kept_unproved;
};

// How a pass runs; the results do not depend on it.
struct HealTuning {
  int threads;           // workers; 0: the online CPUs; 1: every entry inline, no thread
  uint64_t stream_from;  // entries with at least this many stored bytes are streamed in
                         // pieces instead of read whole; 0: PIPELINE_JOB_BYTES
};

// The CPUs this process may run on (at least 1).
int heal_online_cpus();

// The new protection of an entry: pinned poly, else the old one (level -1),
// none (level 0), or the most efficient code of the level's t.
const BchPoly* choose_new_poly(const BchPoly* pinned, int level, const BchPoly* old_poly,
                               uint64_t blob_size);

// One entry; 0 to go on, or a fatal status (2 write failure, 3 damaged
// archive) after its message.
int heal_entry(const HealOptions* opts, const IndexEntry* entry, FILE* archive, FILE* out,
               const char* target, HealCounters* counters);

// All entries in index order, written after what out holds; 0, or the
// fatal status of the entry that stopped it.  On return out is positioned
// after the last entry.  tuning null: the defaults.
int heal_pass(const HealOptions* opts, const ArchiveIndex* index, FILE* archive, FILE* out,
              const char* target, HealCounters* counters, const HealTuning* tuning = nullptr);

// The summary line on standard output; returns the exit status (3 when an
// entry was kept uncorrectable, else 0).
int print_heal_summary(const char* target, const HealCounters* counters);
