// Escaping of names and paths for messages: one line each, nothing a
// terminal would act on.
#include "common/display.h"

// Works byte by byte: bytes of 0x80 and above pass through unchanged, so UTF-8 names stay
// readable.
std::string display_name(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) {
    // Unsigned, because a byte of 0x80 or more in a signed char would be negative and pass the c <
    // 0x20 test.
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
      // Three digits in every case, so a digit that follows in the name cannot join the escape:
      // 0x1b gives 0, 3, 3.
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
