// Names and paths as messages and listings show them: one line each, with
// no bytes a terminal acts on.
#pragma once
#include <string>

#include "archive/support.h"

// An entry name: control bytes as C escapes ("\n", "\t", ... or "\ooo" in
// octal) and a backslash doubled, so that the escapes cannot be confused
// with the name's own bytes.  Never fails.
inline std::string display_name(const char* name) { return display_text(name, 1); }

// A path that a message prints (an archive, a directory, an operand, a
// temporary file): control bytes as in display_name, every other byte as it
// is, so that a path without control bytes prints exactly as given.
inline std::string display_path(const char* path) { return display_text(path, 0); }
