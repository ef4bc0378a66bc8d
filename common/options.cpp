// Parsing of polynomial ids as the tools take them on the command line, and
// the prefix test of their option words.
#include "common/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const BchPoly* parse_poly_arg(const char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  const char* digits = text;
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    digits = text + 2;
    if (digits[0] == '\0') return nullptr;
    base = 16;
  } else if (std::strpbrk(text, "abcdefABCDEF") != nullptr) {
    base = 16;
  }
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(digits, &end, base);
  if (end == digits || *end != '\0' || errno == ERANGE) return nullptr;
  if (value < 0 || value > 0xffff) return nullptr;
  return bch_poly_by_id(static_cast<uint16_t>(value));
}

bool option_starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
