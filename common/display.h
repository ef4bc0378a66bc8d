// Names and paths as messages and listings show them.
#pragma once
#include <string>

// The text with control bytes as C escapes ("\n", "\t", ... or "\ooo" in
// octal) and a backslash doubled, so that every name or path stays on one
// line and shows no bytes a terminal acts on.  Never fails.
std::string display_name(const char* name);
