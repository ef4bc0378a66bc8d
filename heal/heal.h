// The heal tool, the map of the subsystem:
//   cli.h        HealOptions, argument loop, usage text, poly ids, selectors
//   heal_pass.h  HealCounters, choose_new_poly, heal_entry, the pass, the summary
//   run.h        the run frame: lock, scan, temporary file, commit, rename
//   mount.h      live-mount detection through the process and mount tables
#pragma once
#include "heal/cli.h"
#include "heal/heal_pass.h"
#include "heal/mount.h"
#include "heal/run.h"
