// The run frame of kesto_heal: resolve, open, lock, scan, heal into a
// temporary file beside the target, finish, commit and rename into place.
// The target is at every moment either the old archive or the complete new one.
#pragma once
#include <cstdio>

#include "heal/cli.h"

// The directory part of a path: "." without "/", "/" when the only "/" is
// the first character, else everything before the last "/".  New text.
char* path_dirname(const char* path);

// Creates "<dir of target>/.kesto-tmp-XXXXXX" (mode 0600) and opens it "w+b";
// null after its own message on failure.
FILE* open_temp_beside(const char* target, char** temp_path);

// One whole run; returns the exit status (0, 2 or 3).
int heal_run(const HealOptions* opts);

// The tool's main: program name, CRC-32 table, arguments, run.
int heal_main(int argc, char** argv);
