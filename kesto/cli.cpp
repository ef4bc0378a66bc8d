// The command line of kesto.  Every argument is looked at once: "--" ends the
// options, an argument that begins with "-" and has a second character is an
// option, anything else is an operand (the first one names the archive).
// Options that the chosen mode does not use are refused rather than ignored,
// so that a mistyped command never does something other than what was asked.
#include "kesto/cli.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/support.h"
#include "common/display.h"
#include "common/fd.h"
#include "common/options.h"

namespace {

// Printed through "%s" by print_kesto_usage, so a percent sign in it needs no escaping. The
// defaults it names (compression 6, BCH level 4, record 5 percent) are set separately at the top
// of parse_kesto_args and must be changed together with this text.
constexpr const char* USAGE_TAIL =
    "  -c            create an archive from the paths (directories walked in\n"
    "                sorted order; links, hard links, FIFOs and devices stored\n"
    "                as such, never followed; sockets are skipped)\n"
    "  -t            list the entries: mode, size, time (UTC), protection, name\n"
    "  -T            test every entry: decode, correct in memory, verify\n"
    "  -x            extract entries below the target directory\n"
    "  -P            protect: add or renew the archive's recovery record in place\n"
    "  -R            repair: rebuild damaged blocks from the recovery record in place\n"
    "                (with -o <file>: into <file>; the archive is only read)\n"
    "  -e <level>    BCH level of new entries: 0=none, 1->t=1, 2->t=2, 3->t=4,\n"
    "                4->t=8 (default), 5->t=16, 6->t=32, 7->t=32\n"
    "  -0 ... -9     compression level of new entries (default 6; 0 stores)\n"
    "  poly=<id>     pin one BCH polynomial by id, hex (poly=003a) or decimal\n"
    "  -r <pct>      recovery record of -c and -P, in percent of the archive\n"
    "                (0..100, default 5; 0 writes none)\n"
    "  -B <size>, --block-size <size>\n"
    "                -c packs small files into solid blocks of <size> bytes\n"
    "                and cuts larger files into pieces of it; k, M, G or\n"
    "                KiB, MiB, GiB may follow (64KiB..256MiB, default 16MiB)\n"
    "  --no-solid    -c writes one entry per file (as -B 0)\n"
    "  -C <dir>      extract into <dir>, or with -c take the paths relative to\n"
    "                <dir> (default: the working directory)\n"
    "  -f            replace existing files when extracting\n"
    "  --keep-setid  keep set-user-ID and set-group-ID bits when extracting\n"
    "  --numeric-owner\n"
    "                -c: store no owner names; -t -v: show ids; -x as root: set\n"
    "                owner and group by their stored ids, not by name\n"
    "  --no-same-owner\n"
    "                -x: never set owner and group (extracted files are yours)\n"
    "  --files-from <file>\n"
    "                the paths (-c) or selectors (-t, -x), one a line; - is\n"
    "                standard input\n"
    "  -v, --verbose -c, -x: each name as it is stored or extracted; -t: the long\n"
    "                listing with owner and group; -T: also a line for every\n"
    "                file that is whole\n"
    "  --json        -t, -T: one JSON object per entry and line (-T: then a summary)\n"
    "  --exclude <pattern>\n"
    "                -c, -t, -x: leave out names matching the shell pattern, and\n"
    "                what is below them (repeatable)\n"
    "  -X <file>, --exclude-from <file>\n"
    "                the patterns of --exclude, one a line\n"
    "  --one-file-system\n"
    "                -c: store a directory on another file system without its content\n"
    "  --null        --files-from names end with a NUL byte (find -print0)\n"
    "  --newer <date>, --older <date>, --year <yyyy>\n"
    "                only entries modified at or after, at or before <date>\n"
    "                (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS', UTC), or in <yyyy>\n"
    "  A selector chooses an entry and everything below it: docs matches\n"
    "  docs and docs/a.txt, not docs2.\n"
    "  -j <n>, --threads <n>\n"
    "                worker threads, 1..1024 (default: the CPUs this process\n"
    "                may use; 1 runs everything on one thread)\n"
    "  -q, --quiet   no progress line on a terminal\n"
    "  The archive - is standard input for -t, -T and -x.\n"
    "  Long options are GNU tar's; the letters -T, -f, -P, -R, -r, -j, -B and\n"
    "  -0..-9 are kesto's own (tar's -T is --files-from here; see kesto(1)).\n"
    "  --help, --version\n";

// Which modes accept an option, for the refusal of the others.
constexpr const char* CREATE_ONLY = "c";
// Each of these strings is a set of mode letters, searched with strchr for opts->mode once the
// whole command line has been read. A mode added to kesto has to be added to every set whose
// options it accepts, or those options are refused with it.
constexpr const char* FILTER_MODES = "tx";
constexpr const char* NAMING_MODES = "ctx";
constexpr const char* VERBOSE_MODES = "ctTx";
constexpr const char* JSON_MODES = "tT";
constexpr const char* EXTRACT_ONLY = "x";
constexpr const char* CREATE_OR_EXTRACT = "cx";
constexpr const char* RECORD_MODES = "cP";
constexpr const char* REPAIR_ONLY = "R";
// The same letters that parse_kesto_args accepts as modes. An option recorded with this set can
// never be refused for its mode.
constexpr const char* ALL_MODES = "ctTxPR";

// One option met on the command line, kept until the mode is known, since the mode letter may come
// after the options it governs. Options that take a value are recorded by their own name instead
// of the full argument, so "-j8" is reported as "-j". The pointers are borrowed from argv or from
// string literals, and nothing here is freed.
struct Seen {
  const char* option;  // the argument as typed
  const char* modes;   // the mode letters that accept it
};

// The format must hold exactly two %s, the first for program_name and the second for `value`. The
// constant 1 it returns is the status of a usage error, so a caller can print and return in one
// statement; messages with more parts call print_err directly.
int fail(const char* format, const char* value) {
  print_err(format, program_name, value);
  return 1;
}

int parse_ecc_level(const char* text, int* level) {
  // An empty text fails the first comparison, because its NUL is below '0', so text[1] is read
  // only when there is a first character. "12" is refused by the last test. On failure *level
  // keeps what it had.
  if (text[0] < '0' || text[0] > '7' || text[1] != '\0') {
    print_err("%s: BCH level must be 0..7\n", program_name);
    return 1;
  }
  *level = text[0] - '0';
  return 0;
}

// Adds the message to parse_time, naming the option so that --newer and --older can be told apart.
// `end_of_day` is handed on unchanged: the caller gives 0 for --newer and 1 for --older.
int parse_date(const char* option, const char* text, int end_of_day, int64_t* out) {
  if (parse_time(text, end_of_day, out) != 0) {
    print_err("%s: %s: invalid date '%s' (want YYYY-MM-DD or YYYY-MM-DD HH:MM:SS, UTC)\n",
              program_name, option, text);
    return 1;
  }
  return 0;
}

int parse_year(const char* text, int* year) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    // A text shorter than four characters stops here at its NUL, so nothing past its end is read
    // and text[4] below is always within the string.
    if (text[i] < '0' || text[i] > '9') return fail("%s: --year needs four digits, not '%s'\n", text);
    value = value * 10 + (text[i] - '0');
  }
  // "20245" is refused by its fifth character and "1969" by the lower bound. A year that was
  // accepted is therefore at least 1970 and cannot be mistaken for the 0 the filter starts with.
  if (text[4] != '\0' || value < 1970) return fail("%s: --year needs four digits from 1970, not '%s'\n", text);
  *year = value;
  return 0;
}

// A decimal number in [low, high]: digits only, no sign, no spaces.
bool parse_bounded(const char* text, int low, int high, int* out) {
  // Without this test an empty text would skip the loop and count as 0, which is a valid
  // percentage for -r.
  if (text[0] == '\0') return false;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Checking after each digit keeps `value` at no more than `high` before the next
    // multiplication, so a long run of digits cannot overflow. With high 1024, "99999" stops at
    // its fourth digit, when value is 9999. Leading zeros are accepted: "008" is 8.
    if (value > high) return false;
  }
  if (value < low) return false;
  *out = static_cast<int>(value);
  return true;
}

// A block size: digits, then optionally k, M, G (powers of 1000) or KiB,
// MiB, GiB (powers of 1024); 0, or within the bounds of -B.
bool parse_block_size(const char* text, uint64_t* out) {
  uint64_t value = 0;
  const char* p = text;
  // At least one digit is required, so a bare suffix such as "MiB" is not read as zero of that
  // unit.
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Bounds the number before the next digit is added, as in parse_bounded, so the 64-bit value
    // cannot wrap. It also holds for numbers that carry a suffix, since no factor is below 1.
    if (value > KESTO_BLOCK_MAX) return false;
  }
  struct Unit {
    const char* suffix;
    uint64_t factor;
  };
  // The rest of the text must equal a suffix exactly, including its case: "16K" and "16MB" match
  // none of them and are refused. The empty suffix stands for plain bytes.
  static const Unit units[] = {{"", 1},          {"k", 1000},        {"M", 1000000}, {"G", 1000000000},
                               {"KiB", 1u << 10}, {"MiB", 1u << 20}, {"GiB", 1u << 30}};
  for (const Unit& u : units) {
    if (std::strcmp(p, u.suffix) != 0) continue;
    // Dividing the limit rather than multiplying first means the product below can neither
    // overflow nor pass KESTO_BLOCK_MAX. For "16MiB" the product is 16 * 1048576 = 16777216.
    if (value > KESTO_BLOCK_MAX / u.factor) return false;
    value *= u.factor;
    // Zero passes with any suffix, as it turns solid blocks off. The lower bound applies to the
    // final byte count: with the 64KiB minimum that the usage names, "64k" is 64000 bytes, below
    // 65536, and is refused.
    if (value != 0 && value < KESTO_BLOCK_MIN) return false;
    *out = value;
    return true;
  }
  return false;
}

int set_mode(KestoOptions* opts, int mode) {
  // Repeating the same mode is accepted, so "-c -c" is the same as "-c"; a second, different mode
  // is an error.
  if (opts->mode != KESTO_MODE_NONE && opts->mode != mode) {
    print_err("%s: only one of -c, -t, -T, -x, -P and -R may be given\n", program_name);
    return 1;
  }
  opts->mode = mode;
  return 0;
}

// The value of an option that takes one: "--opt=value", or the next argument.
const char* option_value(const char* arg, const char* name, int argc, char* const* argv, int* i) {
  // `arg` must begin with `name`, and the character after it must be '=' or the end of the string.
  // The callers check this before they call, as anything else would be taken for the separate
  // form.
  const size_t n = std::strlen(name);
  // An "=" with nothing after it gives an empty string, not null, so callers that need a non-empty
  // value test for both.
  if (arg[n] == '=') return arg + n + 1;
  if (*i + 1 >= argc) return nullptr;
  // Moves the caller's loop index too, so the value is not parsed again as an option or operand.
  // It is taken whatever it looks like: "--exclude -v" excludes the pattern "-v".
  return argv[++*i];
}

// The whole content of a list file ("-" is standard input).  0, or 3 after
// the message.
int read_list_file(const char* option, const char* path, std::string* out) {
  const bool standard_input = std::strcmp(path, "-") == 0;
  // For standard input the owner holds -1 and descriptor 0 is used through `fd` alone, so it is
  // not closed when this function returns.
  UniqueFd owned(standard_input ? -1 : open(path, O_RDONLY | O_CLOEXEC));
  const int fd = standard_input ? 0 : owned.fd;
  char buffer[65536];
  ssize_t got = 0;
  // A failed open skips the loop with `got` still 0, which is why the test after it looks at `fd`
  // as well. End of file ends the loop with 0, an error leaves it with -1, and a read interrupted
  // by a signal is tried again.
  while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out->append(buffer, static_cast<size_t>(got));
  }
  if (fd < 0 || got < 0) {
    print_err("%s: %s %s: cannot read: %s\n", program_name, option, display_path(path).c_str(),
              std::strerror(errno));
    return 3;
  }
  return 0;
}

// The non-empty items of `text` separated by `separator`.
std::vector<std::string> split_list(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    // Empty items are dropped, so blank lines and a final separator add nothing. For "a\n\nb" the
    // passes give "a", then nothing (at and end are both 2), then "b", which ends at the end of
    // the text for want of a separator.
    if (end > at) items.emplace_back(text, at, end - at);
    at = end + 1;
  }
  return items;
}

}  // namespace

// Counts the CPUs in this process's affinity mask instead of those of the machine, so a process
// confined to two CPUs starts with two threads by default. When the mask cannot be read the answer
// is 1, and the result stays within 1..KESTO_THREADS_MAX, the range -j accepts.
int usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count < 1 ? 1 : (count > KESTO_THREADS_MAX ? KESTO_THREADS_MAX : count);
}

// Goes to standard output when help was asked for and to standard error after a mistake. The
// synopsis shows the command as it was typed (argv[0]) and falls back to program_name when there
// is none.
void print_kesto_usage(const char* command, int to_stdout) {
  const char* c = command != nullptr ? command : program_name;
  auto print = to_stdout ? print_out : print_err;
  print("usage: %s -c <archive.kesto> [-e <level>] [-0..-9] [poly=<id>] [-r <pct>] [-B <size>]"
        " [--no-solid] [-C <dir>] [-v] [exclusions] [--files-from <file> [--null]] <path>...\n", c);
  print("       %s -t <archive.kesto> [-v|--json] [--newer|--older <date>] [--year <yyyy>]"
        " [selector...]\n", c);
  print("       %s -T <archive.kesto> [-v|--json]\n", c);
  print("       %s -x <archive.kesto> [-C <dir>] [-f] [--keep-setid] [owner options] [-v]"
        " [date filters] [selector...]\n", c);
  print("       %s -P <archive.kesto> [-r <pct>]\n", c);
  print("       %s -R <archive.kesto> [-o <output.kesto>]\n", c);
  print("%s", USAGE_TAIL);
}

// Returns 0 to go on, 1 after a usage error, 2 once --help or --version has printed, and 3 when a
// list file cannot be read. opts->operands is allocated before any of these returns, so
// free_kesto_options is due after each of them. The paths and other values kept in *opts point
// into argv, which must outlive it.
int parse_kesto_args(int argc, char* const* argv, KestoOptions* opts) {
  *opts = KestoOptions{};
  opts->compression_level = 6;
  opts->ecc_level = 4;
  opts->directory = ".";
  opts->filter = TimeFilter{-1, -1, 0};
  opts->threads = usable_cpu_count();
  opts->record_percent = 5;
  opts->block_size = KESTO_BLOCK_DEFAULT;
  // Holds as many pointers as there are arguments, which is enough because an argument adds at
  // most one operand. It is enlarged later if --files-from adds names.
  opts->operands = static_cast<char**>(must_alloc(sizeof(char*) * (argc > 0 ? argc : 1)));

  const char* command = argc > 0 ? argv[0] : nullptr;
  // The options given, with the modes that accept them; checked once the mode is known.
  Seen* seen = static_cast<Seen*>(must_alloc(sizeof(Seen) * (argc > 0 ? argc : 1)));
  // An argument adds at most one record and argv[0] adds none, so the array of argc entries cannot
  // overflow.
  int seen_count = 0;
  // Frees `seen` on the way out, so every return after this point has to go through it.
  auto result = [&](int status) {
    std::free(seen);
    return status;
  };

  std::vector<const char*> files_from, exclude_from;
  int null_names = 0;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // The one option written without a dash. After "--" it loses that meaning, so a file called
    // "poly=x" can be stored by naming it there.
    const bool bare_poly = !options_done && option_starts_with(arg, "poly=");
    // From here on a dash argument has a second character that is not NUL. The strchr on the mode
    // letters below depends on that, since strchr also finds the terminating NUL.
    if (!bare_poly && (options_done || arg[0] != '-' || arg[1] == '\0')) {
      if (opts->archive_path == nullptr)
        opts->archive_path = arg;
      else
        opts->operands[opts->operand_count++] = argv[i];
      continue;
    }
    if (!std::strcmp(arg, "--")) {
      options_done = true;
    } else if (!std::strcmp(arg, "--help")) {
      print_kesto_usage(command, 1);
      return result(2);
    } else if (!std::strcmp(arg, "--version")) {
      print_out("kesto %s\n", KESTO_VERSION);
      // The argument must be exactly two characters long, so letters cannot be joined: "-tv"
      // matches no branch and is reported as unknown. The letter itself becomes opts->mode, which
      // is why the KESTO_ mode constants must equal these letters.
      return result(2);
    } else if (arg[2] == '\0' && std::strchr("ctTxPR", arg[1]) != nullptr) {
      if (set_mode(opts, arg[1]) != 0) return result(1);
    } else if (!std::strcmp(arg, "--protect") || !std::strcmp(arg, "--repair")) {
      if (set_mode(opts, arg[2] == 'p' ? KESTO_PROTECT : KESTO_REPAIR) != 0) return result(1);
    } else if (!std::strcmp(arg, "-q") || !std::strcmp(arg, "--quiet")) {
      opts->quiet = 1;
      seen[seen_count++] = {arg, ALL_MODES};
    } else if (option_starts_with(arg, "-j") ||
               (option_starts_with(arg, "--threads") && (arg[9] == '\0' || arg[9] == '='))) {
      const char* name = arg[1] == 'j' ? "-j" : "--threads";
      // The short form takes its value attached or as the next argument: "-j8" or "-j 8". "-j=8"
      // is refused, because the value is then "=8" and parse_bounded takes digits only.
      const char* value = arg[1] == 'j' ? (arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr))
                                         : option_value(arg, name, argc, argv, &i);
      if (value == nullptr) return result(fail("%s: %s needs a thread count 1..1024\n", name));
      if (!parse_bounded(value, 1, KESTO_THREADS_MAX, &opts->threads)) {
        print_err("%s: %s needs a thread count 1..1024, not '%s'\n", program_name, name, value);
        return result(1);
      }
      seen[seen_count++] = {name, ALL_MODES};
    } else if (option_starts_with(arg, "-r")) {
      const char* value = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr);
      if (value == nullptr) return result(fail("%s: %s needs a percentage 0..100\n", "-r"));
      if (!parse_bounded(value, 0, 100, &opts->record_percent))
        return result(fail("%s: -r needs a percentage 0..100, not '%s'\n", value));
      seen[seen_count++] = {"-r", RECORD_MODES};
    } else if (arg[2] == '\0' && arg[1] >= '0' && arg[1] <= '9') {
      opts->compression_level = arg[1] - '0';
      seen[seen_count++] = {arg, CREATE_ONLY};
    } else if (!std::strcmp(arg, "-e") || option_starts_with(arg, "-e")) {
      const char* value = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr);
      if (value == nullptr) return result(fail("%s: %s needs a level 0..7\n", arg));
      if (parse_ecc_level(value, &opts->ecc_level) != 0) return result(1);
      seen[seen_count++] = {"-e", CREATE_ONLY};
    } else if (bare_poly || option_starts_with(arg, "-poly=") || option_starts_with(arg, "--poly=")) {
      // The '=' is certain to be found, as each of the three prefixes that lead here ends with it.
      const char* value = std::strchr(arg, '=') + 1;
      opts->poly = parse_poly_arg(value);
      if (opts->poly == nullptr)
        return result(fail(
            "%s: unknown BCH polynomial '%s' (want an id 0001..0052, hex or decimal)\n", value));
      seen[seen_count++] = {"poly=", CREATE_ONLY};
    } else if (option_starts_with(arg, "-B") ||
               (option_starts_with(arg, "--block-size") && (arg[12] == '\0' || arg[12] == '='))) {
      const char* name = arg[1] == 'B' ? "-B" : "--block-size";
      const char* value = arg[1] == 'B' ? (arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr))
                                         : option_value(arg, name, argc, argv, &i);
      // A missing value and a bad one share one message, whose last three parts are empty when
      // there is no value to quote. parse_block_size writes its result only on success.
      if (value == nullptr || !parse_block_size(value, &opts->block_size)) {
        print_err("%s: %s needs 0 or a size of 64KiB..256MiB (bytes, or with k, M, G, KiB, MiB, GiB)%s%s%s\n",
                  program_name, name, value != nullptr ? ", not '" : "", value != nullptr ? value : "",
                  value != nullptr ? "'" : "");
        return result(1);
      }
      seen[seen_count++] = {name, CREATE_ONLY};
    } else if (!std::strcmp(arg, "--no-solid")) {
      // Sets the same field as -B, so the later of the two wins: "-B 1M --no-solid" gives 0, and
      // "--no-solid -B 1M" gives 1000000.
      opts->block_size = 0;
      seen[seen_count++] = {arg, CREATE_ONLY};
    } else if (!std::strcmp(arg, "-C") || option_starts_with(arg, "-C")) {
      const char* value = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr);
      if (value == nullptr || value[0] == '\0') return result(fail("%s: %s needs a directory\n", "-C"));
      opts->directory = value;
      seen[seen_count++] = {"-C", CREATE_OR_EXTRACT};
    } else if (!std::strcmp(arg, "-o") || option_starts_with(arg, "-o") ||
               (option_starts_with(arg, "--output") && (arg[8] == '\0' || arg[8] == '='))) {
      const char* value = arg[1] == 'o' ? (arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr))
                                         : option_value(arg, "--output", argc, argv, &i);
      if (value == nullptr || value[0] == '\0') return result(fail("%s: %s needs a file\n", "-o"));
      opts->output = value;
      seen[seen_count++] = {"-o", REPAIR_ONLY};
    } else if (!std::strcmp(arg, "-f")) {
      opts->force = 1;
      seen[seen_count++] = {arg, EXTRACT_ONLY};
    } else if (!std::strcmp(arg, "--keep-setid")) {
      opts->keep_setid = 1;
      seen[seen_count++] = {arg, EXTRACT_ONLY};
    } else if (!std::strcmp(arg, "--numeric-owner")) {
      opts->numeric_owner = 1;
      seen[seen_count++] = {arg, NAMING_MODES};
    } else if (!std::strcmp(arg, "--no-same-owner")) {
      opts->no_same_owner = 1;
      seen[seen_count++] = {arg, EXTRACT_ONLY};
    } else if (!std::strcmp(arg, "-v") || !std::strcmp(arg, "--verbose")) {
      opts->verbose = 1;
      seen[seen_count++] = {arg, VERBOSE_MODES};
    } else if (!std::strcmp(arg, "--json")) {
      opts->json = 1;
      seen[seen_count++] = {arg, JSON_MODES};
    } else if (!std::strcmp(arg, "--null")) {
      // Only noted here and applied when the lists are read after the loop, so --null works before
      // or after --files-from.
      null_names = 1;
      seen[seen_count++] = {arg, NAMING_MODES};
    } else if (!std::strcmp(arg, "--one-file-system")) {
      opts->one_file_system = 1;
      seen[seen_count++] = {arg, CREATE_ONLY};
    } else if (!std::strcmp(arg, "-X") || option_starts_with(arg, "--exclude-from") ||
               (option_starts_with(arg, "--exclude") && (arg[9] == '\0' || arg[9] == '=')) ||
               option_starts_with(arg, "--files-from")) {
      // The longer "--exclude-from" has to be tried before falling back to "--exclude", which is a
      // prefix of it.
      const char* name = arg[1] == 'X' ? "-X"
                         : option_starts_with(arg, "--files-from") ? "--files-from"
                         : option_starts_with(arg, "--exclude-from") ? "--exclude-from"
                                                               : "--exclude";
      // The prefix tests above also let through longer words such as "--files-fromage"; these are
      // turned away here before option_value relies on what follows the name.
      if (arg[1] != 'X' && arg[std::strlen(name)] != '\0' && arg[std::strlen(name)] != '=') {
        print_err("%s: unknown option %s\n", program_name, arg);
        print_kesto_usage(command, 0);
        return result(1);
      }
      const char* value = arg[1] == 'X' ? (i + 1 < argc ? argv[++i] : nullptr)
                                        : option_value(arg, name, argc, argv, &i);
      if (value == nullptr || value[0] == '\0')
        return result(fail("%s: %s needs a value\n", name));
      // The third character is 'f' for --files-from alone, and for "-X" it is the terminating NUL,
      // so -X ends in the last branch together with --exclude-from. The files are only remembered
      // here and read after the options have been checked.
      if (name[2] == 'f')
        files_from.push_back(value);
      else if (!std::strcmp(name, "--exclude"))
        opts->excludes.emplace_back(value);
      else
        exclude_from.push_back(value);
      seen[seen_count++] = {name, NAMING_MODES};
    } else if (option_starts_with(arg, "--newer") || option_starts_with(arg, "--older") ||
               option_starts_with(arg, "--year")) {
      // The third character tells the three names apart: 'y', 'n', or else 'o'.
      const char* name = arg[2] == 'y' ? "--year" : (arg[2] == 'n' ? "--newer" : "--older");
      if (arg[std::strlen(name)] != '\0' && arg[std::strlen(name)] != '=') {
        print_err("%s: unknown option %s\n", program_name, arg);
        print_kesto_usage(command, 0);
        return result(1);
      }
      const char* value = option_value(arg, name, argc, argv, &i);
      if (value == nullptr) return result(fail("%s: %s needs a value\n", name));
      int status = 0;
      if (name[2] == 'y')
        status = parse_year(value, &opts->filter.year);
      else if (name[2] == 'n')
        status = parse_date(name, value, 0, &opts->filter.not_before);
      else
        status = parse_date(name, value, 1, &opts->filter.not_after);
      if (status != 0) return result(1);
      seen[seen_count++] = {name, FILTER_MODES};
    } else {
      print_err("%s: unknown option %s\n", program_name, arg);
      print_kesto_usage(command, 0);
      return result(1);
    }
  }

  // Must come before the check of the recorded options, which compares each of them with the mode
  // letter.
  if (opts->mode == KESTO_MODE_NONE) {
    print_err("%s: one of -c, -t, -T, -x, -P and -R is required\n", program_name);
    print_kesto_usage(command, 0);
    return result(1);
  }
  for (int i = 0; i < seen_count; ++i) {
    if (std::strchr(seen[i].modes, opts->mode) == nullptr) {
      print_err("%s: %s cannot be used with -%c\n", program_name, seen[i].option, opts->mode);
      return result(1);
    }
  }
  if (opts->archive_path == nullptr) {
    print_err("%s: -%c needs an archive\n", program_name, opts->mode);
    return result(1);
  }
  // Both options are accepted by -t and -T, so the table of modes cannot catch this pair.
  if (opts->json && opts->verbose) {
    print_err("%s: --json and -v cannot be used together\n", program_name);
    return result(1);
  }
  // List files are read only after the checks above, so a command refused there has not opened a
  // file or consumed standard input.
  for (const char* path : exclude_from) {
    std::string text;
    if (read_list_file("--exclude-from", path, &text) != 0) return result(3);
    // Patterns are lines, whatever --null says, as tar reads them.
    for (std::string& line : split_list(text, '\n')) opts->excludes.push_back(std::move(line));
  }
  if (!files_from.empty()) {
    std::vector<std::string> names;
    for (const char* path : files_from) {
      // Standard input can be read through once, so it cannot give both the names and the archive.
      if (std::strcmp(path, "-") == 0 && std::strcmp(opts->archive_path, "-") == 0) {
        print_err("%s: --files-from - and the archive - cannot both be standard input\n",
                  program_name);
        return result(1);
      }
      std::string text;
      if (read_list_file("--files-from", path, &text) != 0) return result(3);
      for (std::string& name : split_list(text, null_names ? '\0' : '\n'))
        names.push_back(std::move(name));
    }
    opts->listed = static_cast<char**>(must_alloc(sizeof(char*) * (names.size() + 1)));
    // Names from the files follow the operands typed on the command line. None of them can become
    // the archive, because archive_path was required above before any list was read.
    opts->operands = static_cast<char**>(
        must_realloc(opts->operands, sizeof(char*) * (opts->operand_count + names.size() + 1)));
    for (const std::string& name : names) {
      // `names` ends with this block, so the strings are copied. Each copy is owned by
      // opts->listed, while opts->operands holds the same pointer without owning it.
      char* copy = must_strdup(name.c_str());
      opts->listed[opts->listed_count++] = copy;
      opts->operands[opts->operand_count++] = copy;
    }
  }
  // Checked only now because the paths may come from the lists. If --files-from was given and its
  // file is empty, the command still passes, with no operands.
  if (opts->mode == KESTO_CREATE && opts->operand_count == 0 && files_from.empty()) {
    print_err("%s: -c needs at least one file or directory to store\n", program_name);
    return result(1);
  }
  // --files-from was already refused for -T, and likewise for -P and -R below, so an operand
  // counted here was typed on the command line.
  if (opts->mode == KESTO_TEST && opts->operand_count > 0) {
    print_err("%s: -T tests the whole archive and takes no selectors (%s)\n", program_name,
              opts->operands[0]);
    return result(1);
  }
  if ((opts->mode == KESTO_PROTECT || opts->mode == KESTO_REPAIR) && opts->operand_count > 0) {
    print_err("%s: -%c works on the whole archive and takes no selectors (%s)\n", program_name,
              opts->mode, opts->operands[0]);
    return result(1);
  }
  // Standard input can be read, not written or rewritten in place.
  if (std::strcmp(opts->archive_path, "-") == 0 && std::strchr("cPR", opts->mode) != nullptr) {
    print_err("%s: -%c needs an archive file; '-' (standard input) is only read, by -t, -T "
              "and -x\n",
              program_name, opts->mode);
    return result(1);
  }
  return result(0);
}

// Frees the copied names once, through `listed`; `operands` holds those same pointers mixed with
// pointers into argv, so only its array is freed. Clearing the pointers and counts makes a second
// call do nothing.
void free_kesto_options(KestoOptions* opts) {
  for (int i = 0; i < opts->listed_count; ++i) std::free(opts->listed[i]);
  std::free(opts->listed);
  opts->listed = nullptr;
  opts->listed_count = 0;
  std::free(opts->operands);
  opts->operands = nullptr;
  opts->operand_count = 0;
}
