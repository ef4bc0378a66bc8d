// Relative paths as the create and extract modes handle them (display_name
// and UniqueFd are common/).
#pragma once
#include <string>

#include "common/display.h"
#include "common/fd.h"

// The components of a relative path without empty and "." ones, joined by
// "/" (a new text, "" when nothing is left); null when the path is absolute
// or has a ".." component.
char* clean_relative_path(const char* path);
