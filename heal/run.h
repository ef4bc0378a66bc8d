// The run frame of kesto_heal: resolve, open, lock, scan, heal into a
// temporary file beside the target, finish, commit and rename into place.
// The target is at every moment either the old archive or the complete new one.
#pragma once
#include <cstdio>

#include "common/frame.h"
#include "heal/cli.h"
#include "heal/heal_pass.h"

// One whole run; returns the exit status (0, 2 or 3).  tuning null: the
// pass's defaults (every online CPU).
int heal_run(const HealOptions* opts, const HealTuning* tuning = nullptr);

// The tool's main: program name, CRC-32 table, arguments, run.
int heal_main(int argc, char** argv, const HealTuning* tuning = nullptr);
