// The command line of kesto_heal: the argument loop into HealOptions, the
// usage text, polynomial ids, and the selector test on entry names.
#pragma once
#include "bch/registry.h"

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

// The registry polynomial named by a poly= value (hex with 0x or a-f, else
// decimal, strtol rules); null when refused.
const BchPoly* parse_poly_arg(const char* text);

// A selector (trailing "/" dropped) matches a name it prefixes up to a "/" or
// the end; an empty selector matches everything.
bool selector_matches(const char* selector, const char* name);
// True at the first matching selector; always true without selectors.
bool entry_selected(const char* name, char* const* selectors, int count);
