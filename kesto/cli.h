// The command line of kesto: one mode letter (-c create, -t list, -T test,
// -x extract, -P protect, -R repair), the archive, the options of that mode,
// and its operands (paths to store for -c, selectors for -t and -x).
#pragma once
#include <string>
#include <vector>

#include "archive/metadata.h"
#include "bch/registry.h"

enum KestoMode { KESTO_MODE_NONE = 0, KESTO_CREATE = 'c', KESTO_LIST = 't', KESTO_TEST = 'T',
                 KESTO_EXTRACT = 'x', KESTO_PROTECT = 'P', KESTO_REPAIR = 'R' };

// The bounds of -j; the default is the number of CPUs this process may run on.
constexpr int KESTO_THREADS_MAX = 1024;

// The bounds of -B/--block-size (0 is --no-solid), and its default.
constexpr uint64_t KESTO_BLOCK_MIN = uint64_t{64} << 10;
constexpr uint64_t KESTO_BLOCK_MAX = uint64_t{256} << 20;
constexpr uint64_t KESTO_BLOCK_DEFAULT = uint64_t{16} << 20;

struct KestoOptions {
  int mode;                   // a KestoMode
  const char* archive_path;   // first operand, as typed; "-" is standard input (-t, -T, -x)
  int compression_level;      // -0 .. -9; 6 when not given
  int ecc_level;              // -e 0..7; 4 when not given
  const BchPoly* poly;        // pinned with poly=, or null
  const char* directory;      // -C (-c: paths taken relative to it; -x: target); "." when not given
  int force;                  // -f: extraction may replace existing files
  int keep_setid;             // --keep-setid: extraction keeps set-user-ID and set-group-ID
  int numeric_owner;          // --numeric-owner: -c stores no names, -t -v shows ids, -x as
                              // root sets owner and group by id only
  int no_same_owner;          // --no-same-owner: -x never sets owner and group
  int verbose;                // -v/--verbose: -c, -x, -T one line per entry; -t the long listing
  int json;                   // --json (-t, -T): one JSON object per line
  int one_file_system;        // --one-file-system (-c): no directory on another file system
  std::vector<std::string> excludes;  // --exclude patterns, then the lines of --exclude-from
  TimeFilter filter;          // --newer, --older, --year
  int threads;                // -j/--threads 1..1024; the usable CPUs when not given
  int quiet;                  // -q/--quiet: no progress line
  int record_percent;         // -r 0..100 (-c, -P): recovery record size; 5 when not given
  uint64_t block_size;        // -B (-c): bytes of a solid block; 0 (--no-solid): one entry per file
  const char* output;         // -o (-R): write the repaired archive here; the source is only read
  char** operands;            // owned array (free()); pointers into argv and into `listed`
  int operand_count;          // the operands typed, then the names of --files-from
  char** listed;              // owned names read by --files-from (each free()d)
  int listed_count;
};

// Prints the usage text naming `command` (null: program_name), to standard
// output when to_stdout (for --help), else to standard error.
void print_kesto_usage(const char* command, int to_stdout);

// Fills opts from argv; options may stand anywhere, "--" ends them.  The
// lists of --files-from and --exclude-from are read here.  0 on success; 1
// after a message (the caller exits 1); 2 after --help or --version has been
// answered (the caller exits 0); 3 after a message that a list file cannot
// be read (the caller exits 2).  Release opts with free_kesto_options in
// every case.
int parse_kesto_args(int argc, char* const* argv, KestoOptions* opts);

// The number of CPUs this process may run on (its affinity mask), at least 1
// and at most KESTO_THREADS_MAX.
int usable_cpu_count();

// Releases what parse_kesto_args allocated.
void free_kesto_options(KestoOptions* opts);
