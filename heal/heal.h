// The heal tool, the map of the subsystem:
//   cli.h        HealOptions, argument loop, usage text, poly ids, selectors
//   heal_pass.h  HealCounters, choose_new_poly, heal_entry, the pass, the summary
//   run.h        the run frame: lock, scan, temporary file, commit, rename
// (the lock, the frame and live-mount detection are shared: common/)
#pragma once
#include "heal/cli.h"
#include "heal/heal_pass.h"
#include "heal/run.h"
