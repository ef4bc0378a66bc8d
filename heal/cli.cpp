// The command line of kesto_heal.  The argument loop looks at one argument at
// a time and lets the first matching rule decide: level options, poly=,
// output options, unknown options, then positionals.  The second positional
// argument ends the loop; it and everything after it are selectors.
#include "heal/cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/support.h"

namespace {

constexpr const char* USAGE_TAIL =
    "  Strip the BCH error correction from each entry and reapply a\n"
    "  new one. The compressed blob is never touched, so the\n"
    "  data is unchanged.\n"
    "  -e <level>  new BCH level: 0=none, 1->t=1, 2->t=2, 3->t=4,\n"
    "              4->t=8 (default for new archives), 5->t=16,\n"
    "              6->t=32, 7->t=32. Auto-picks the most efficient\n"
    "              poly per blob. -e 0 strips the ECC entirely.\n"
    "  poly=<id>   pin one BCH polynomial by id, hex (poly=003a)\n"
    "              or decimal (poly=58); overrides -e.\n"
    "  -o <file>   write the healed archive to <file> instead of\n"
    "              healing in place (the original is untouched).\n"
    "  With neither -e nor poly=, each entry is re-encoded with\n"
    "  the same poly and t it already has \xe2\x80\x94 a pure heal pass that\n"
    "  corrects bit errors up to t. The archive must not be\n"
    "  mounted while healing.\n";

// The level text read the way atoi reads it (white space, sign, digits up to
// the first non-digit; no digits give 0).  The range check is made on the
// full value, so a number too large for an int is refused, not wrapped.
int parse_level(const char* text, int* level) {
  const long value = std::strtol(text, nullptr, 10);
  if (value < 0 || value > 7) {
    print_err("%s: BCH level must be 0..7\n", program_name);
    return 1;
  }
  *level = static_cast<int>(value);
  return 0;
}

int set_poly(const char* arg, HealOptions* opts) {
  const char* value = std::strchr(arg, '=') + 1;
  const BchPoly* poly = parse_poly_arg(value);
  if (poly == nullptr) {
    print_err("%s: unknown BCH polynomial '%s' (want an id 0001..0052, hex or decimal)\n",
              program_name, value);
    return 1;
  }
  opts->poly = poly;
  return 0;
}

int missing_output() {
  print_err("%s: -o needs an output file\n", program_name);
  return 1;
}

}  // namespace

void print_usage(const char* command) {
  print_err("usage: %s <archive.kesto> [-e <level>] [poly=<id>] [-o <output.kesto>] [selector...]\n",
            command != nullptr ? command : program_name);
  print_err("%s", USAGE_TAIL);
}

int parse_heal_args(int argc, char* const* argv, HealOptions* opts) {
  opts->archive_path = nullptr;
  opts->level = -1;
  opts->poly = nullptr;
  opts->output_path = nullptr;
  opts->selectors = nullptr;
  opts->selector_count = 0;

  const char* command = argc > 0 ? argv[0] : nullptr;
  if (argc < 2) {
    print_usage(command);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!std::strcmp(arg, "-e") || !std::strcmp(arg, "--ecc") || !std::strcmp(arg, "--rs")) {
      if (i + 1 >= argc) {
        print_err("%s: -e needs a level 0..7\n", program_name);
        return 1;
      }
      if (parse_level(argv[++i], &opts->level) != 0) return 1;
    } else if (option_starts_with(arg, "-e")) {
      if (parse_level(arg + 2, &opts->level) != 0) return 1;
    } else if (option_starts_with(arg, "poly=") || option_starts_with(arg, "-poly=") ||
               option_starts_with(arg, "--poly=")) {
      if (set_poly(arg, opts) != 0) return 1;
    } else if (!std::strcmp(arg, "-o")) {
      if (i + 1 >= argc) return missing_output();
      opts->output_path = argv[++i];
    } else if (option_starts_with(arg, "-o=")) {
      if (arg[3] == '\0') return missing_output();
      opts->output_path = arg + 3;
    } else if (option_starts_with(arg, "-o")) {
      opts->output_path = arg + 2;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      print_err("%s: unknown option %s\n", program_name, arg);
      print_usage(command);
      return 1;
    } else if (opts->archive_path == nullptr) {
      opts->archive_path = arg;
    } else {
      opts->selectors = argv + i;
      opts->selector_count = argc - i;
      break;
    }
  }
  if (opts->archive_path == nullptr) {
    print_usage(command);
    return 1;
  }
  return 0;
}
