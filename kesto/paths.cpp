// Lexical cleaning of relative paths: the names an archive holds and the
// places extraction writes to are built from the same cleaned components.
#include "kesto/paths.h"

#include <cstring>
#include <string>

#include "archive/support.h"

char* clean_relative_path(const char* path) {
  if (path[0] == '/') return nullptr;
  std::string out;
  const char* p = path;
  while (*p != '\0') {
    const char* end = std::strchr(p, '/');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return nullptr;
    if (n > 0 && !(n == 1 && p[0] == '.')) {
      if (!out.empty()) out += '/';
      out.append(p, n);
    }
    p += n;
    if (*p == '/') ++p;
  }
  return must_strdup(out.c_str());
}
