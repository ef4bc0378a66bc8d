// The command line of kesto_heal: the argument loop into HealOptions, the
// usage text; polynomial ids and the selector test are common/options.h
// and common/select.h.
#pragma once
#include "bch/registry.h"
#include "common/options.h"
#include "common/select.h"

struct HealOptions {
  const char* archive_path;   // first positional argument, as typed
  int level;                  // EccLevel 0..7 from -e/--ecc/--rs; -1 not given
  const BchPoly* poly;        // pinned with poly=, or null
  const char* output_path;    // -o; null heals in place
  char* const* selectors;     // from the second positional argument on
  int selector_count;
};

// Prints the 16-line usage text to standard error, naming `command`.
void print_usage(const char* command);

// Fills opts from argv (values point into argv).  0 on success; 1 after the
// usage text or an option message has been printed (the caller exits 1).
int parse_heal_args(int argc, char* const* argv, HealOptions* opts);
