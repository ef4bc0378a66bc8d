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

std::string display_name(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const char* named = nullptr;
    switch (c) {
      case '\a': named = "\\a"; break;
      case '\b': named = "\\b"; break;
      case '\t': named = "\\t"; break;
      case '\n': named = "\\n"; break;
      case '\v': named = "\\v"; break;
      case '\f': named = "\\f"; break;
      case '\r': named = "\\r"; break;
      case '\\': named = "\\\\"; break;
      default: break;
    }
    if (named != nullptr) {
      out += named;
    } else if (c < 0x20 || c == 0x7f) {
      const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                            static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7)), '\0'};
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
