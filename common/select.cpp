// Selector matching on whole path components.
#include "common/select.h"

#include <cstring>

// Compares by trimmed length and prefix, copying neither string, once per selector until one
// matches.
bool selector_matches(const char* selector, const char* name) {
  size_t n = std::strlen(selector);
  while (n > 0 && selector[n - 1] == '/') --n;
  if (n == 0) return true;
  if (std::strncmp(name, selector, n) != 0) return false;
  // Equal prefixes keep name[n] at or before the terminator; "a/b" takes "a/b/c" but not "a/bc".
  return name[n] == '\0' || name[n] == '/';
}

bool entry_selected(const char* name, char* const* selectors, int count) {
  if (count <= 0) return true;
  for (int i = 0; i < count; ++i)
    if (selector_matches(selectors[i], name)) return true;
  return false;
}
