// The modes of kesto.  Each takes the parsed command line and returns
// the exit status: 0 success, 2 a system or resource failure (or, for -c and
// -x, something left out that the user asked for), 3 damaged data.
#pragma once
#include "kesto/cli.h"

// -c: a new archive from the operand paths, through a temporary file beside
// it; 2 when a path was skipped (the archive holds everything else).
int create_archive(const KestoOptions* opts);

// -t: one line per selected entry that passes the date filters.
int list_archive(const KestoOptions* opts);

// -T: decodes every entry in memory; 3 when one cannot be recovered.
int test_archive(const KestoOptions* opts);

// -x: extracts the selected entries below opts->directory; 3 when one
// cannot be recovered, else 2 when one was refused or kept an existing file.
int extract_archive(const KestoOptions* opts);

// -P: adds or renews the archive's recovery record in place, under the
// archive lock, through a temporary file and a durable rename.
int protect_archive(const KestoOptions* opts);

// -R: rebuilds damaged blocks from the recovery record and writes the
// repaired archive in place; 3 when damage is left that the record cannot
// rebuild.
int repair_archive(const KestoOptions* opts);

// The tool's main: program name, CRC-32 table, arguments, mode.
int kesto_main(int argc, char** argv);
