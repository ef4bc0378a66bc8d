// The no-loss check of a heal run: whatever the input, a run either leaves
// everything as it was or produces an archive whose every entry still holds
// its data.  One helper, shared by the end-to-end tests and the fuzzers.
#pragma once
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace fixture {

// What a test knows about one run of kesto_heal.  Paths are as seen from the
// test process (absolute is safest), whatever the tool was given.
struct HealRun {
  std::string source;                  // the archive the tool was given
  Bytes source_before;                 // its bytes before the run
  std::string target;                  // where the result goes; == source when healing in place
  std::optional<Bytes> target_before;  // a separate target's bytes before the run (a directory
                                       // reads as no bytes); nullopt: it did not exist
  int status = -1;                     // the tool's exit status
  bool kept_temp = false;              // the run failed its rename and keeps the temporary file
};

// After a run that exits 0 or 3 on an input that scans: the target scans and
// holds the same entries in the same order; each entry is byte-identical to
// the input entry, or it is re-encoded: header unchanged but for stored_size,
// the ECC flag and the poly id bytes (and the header CRC), a layer that
// decodes cleanly, and a blob whose decompressed SHA-256 equals the header's.
// A separate source is untouched.  After any other run (status 1 or 2, or an
// input that does not scan): source and target are byte-identical to what
// they were.  In both cases no temporary file is left beside the target,
// except the one kept after a failed rename, which must itself pass the
// checks of a successful output.
testing::AssertionResult check_no_loss(const HealRun& run);

// Runs argv (the tool, the archive at `archive`, its options) to heal that
// archive in place, holds the run to check_no_loss (a failed check is a test
// failure) and returns what the run printed and its status.
RunResult run_in_place_checked(const std::vector<std::string>& argv, const std::string& archive,
                               const RunOptions& options = {});

// The per-entry part of the check: `after` is a faithful heal of `before`.
testing::AssertionResult heal_preserves_entries(const Bytes& before, const Bytes& after);

}  // namespace fixture
