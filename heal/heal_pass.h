// The heal pass: every entry of a scanned, locked archive is written to the
// temporary output either as read or with a new BCH layer, after its old
// layer was stripped and its blob proven intact.
#pragma once
#include <cstdint>
#include <cstdio>

#include "archive/scan.h"
#include "heal/cli.h"

struct HealCounters {
  uint32_t healed;
  uint32_t unchanged;
  uint32_t skipped;        // skipped by selector
  uint32_t uncorrectable;  // uncorrectable (kept)
  uint64_t bits_corrected;
};

// The new protection of an entry: pinned poly, else the old one (level -1),
// none (level 0), or the most efficient code of the level's t.
const BchPoly* choose_new_poly(const BchPoly* pinned, int level, const BchPoly* old_poly,
                               uint64_t blob_size);

// One entry; 0 to go on, or a fatal status (2 write failure, 3 damaged
// archive) after its message.
int heal_entry(const HealOptions* opts, const IndexEntry* entry, FILE* archive, FILE* out,
               const char* target, HealCounters* counters);

// All entries in index order; 0, or the fatal status of the entry that stopped it.
int heal_pass(const HealOptions* opts, const ArchiveIndex* index, FILE* archive, FILE* out,
              const char* target, HealCounters* counters);

// The summary line on standard output; returns the exit status (3 when an
// entry was kept uncorrectable, else 0).
int print_heal_summary(const char* target, const HealCounters* counters);
