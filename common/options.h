// Command-line values and words that both tools read.
#pragma once
#include "bch/registry.h"

// The registry polynomial named by a poly= value (hex with 0x or a-f, else
// decimal, strtol rules); null when refused.
const BchPoly* parse_poly_arg(const char* text);

// Whether the argument text begins with prefix.
bool option_starts_with(const char* text, const char* prefix);
