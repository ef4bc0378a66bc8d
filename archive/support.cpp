// Messages, allocation and path resolution shared by the library and tools.
#include "archive/support.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

// Routes every message through one per-thread switch: while a capture is installed, text is
// appended to its list, otherwise it goes to a terminal stream between two hook calls. The
// allocation wrappers end the process instead of returning null, so their callers need no check.
// Paths are resolved purely as text: canonical_path first tries absolute_form on the whole path,
// then on ever shorter prefixes.
const char* program_name = "kesto";

namespace {

// Null on every new thread, so a worker writes to the terminal until it constructs its own
// MessageCapture. The list is borrowed and must outlive the capture.
thread_local CapturedMessages* installed_capture = nullptr;

void append_formatted(CapturedMessages* into, int stream, const char* format, va_list ap) {
  va_list again;
  // The first vsnprintf uses up ap, so the second pass for long text needs a copy taken
  // beforehand. Every exit from here on must end that copy.
  va_copy(again, ap);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  // Placed after the length check so that a formatting failure adds no empty piece.
  if (into->empty() || into->back().stream != stream) into->push_back({stream, std::string()});
  std::string& text = into->back().text;
  // n leaves out the terminator: 255 characters still fit in small, 256 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    text.append(small, static_cast<size_t>(n));
  } else {
    const size_t at = text.size();
    // The extra byte is room for the terminator vsnprintf writes, and the last resize drops it: 5
    // characters already held and n = 300 give 306, then 305.
    text.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, format, again);
    text.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

void (*terminal_write_hook)(int before) = nullptr;

void print_err(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (installed_capture != nullptr) {
    append_formatted(installed_capture, 2, format, ap);
  } else {
    if (terminal_write_hook != nullptr) terminal_write_hook(1);
    std::vfprintf(stderr, format, ap);
    if (terminal_write_hook != nullptr) terminal_write_hook(0);
  }
  va_end(ap);
}

void print_out(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (installed_capture != nullptr) {
    append_formatted(installed_capture, 1, format, ap);
  } else {
    if (terminal_write_hook != nullptr) terminal_write_hook(1);
    std::vfprintf(stdout, format, ap);
    if (terminal_write_hook != nullptr) terminal_write_hook(0);
  }
  va_end(ap);
}

// Saving the old pointer makes a stack of the captures, so they must be destroyed in reverse order
// on the thread that made them.
MessageCapture::MessageCapture(CapturedMessages* into) : previous_(installed_capture) {
  installed_capture = into;
}

MessageCapture::~MessageCapture() { installed_capture = previous_; }

void replay_messages(const CapturedMessages& messages) {
  for (const CapturedText& piece : messages) {
    if (installed_capture != nullptr) {
      // Appended directly, not through a format call, so a percent sign in captured text stays
      // literal.
      CapturedMessages* into = installed_capture;
      if (into->empty() || into->back().stream != piece.stream) into->push_back({piece.stream, {}});
      into->back().text += piece.text;
      continue;
    }
    if (terminal_write_hook != nullptr) terminal_write_hook(1);
    // Standard output may still hold earlier text in its buffer, which would otherwise appear
    // after this error.
    if (piece.stream == 2) std::fflush(stdout);
    std::fwrite(piece.text.data(), 1, piece.text.size(), piece.stream == 2 ? stderr : stdout);
    if (terminal_write_hook != nullptr) terminal_write_hook(0);
  }
}

std::string display_text(const char* text, int double_backslash) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control test below;
    // unsigned, they are copied unchanged, which keeps UTF-8 names readable.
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
      case '\\': named = double_backslash ? "\\\\" : nullptr; break;
      default: break;
    }
    if (named != nullptr) {
      out += named;
    } else if (c < 0x20 || c == 0x7f) {
      // Always three digits, so a digit that follows in the text cannot be read as part of the
      // escape: 0x1b becomes \033.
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

void die_out_of_memory() {
  // The message bypasses any capture, whose text would be lost at exit and whose growth needs
  // memory. The hook is not called under a capture, as that thread may be a worker.
  if (installed_capture == nullptr && terminal_write_hook != nullptr) terminal_write_hook(1);
  std::fprintf(stderr, "%s: out of memory\n", program_name);
  std::exit(2);
}

void* must_alloc(size_t size) {
  // malloc(0) may return null, which would look like exhaustion.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) die_out_of_memory();
  return p;
}

void* must_realloc(void* block, size_t size) {
  void* p = std::realloc(block, size == 0 ? 1 : size);
  if (p == nullptr) die_out_of_memory();
  return p;
}

char* must_strdup(const char* text) {
  const size_t n = std::strlen(text);
  char* p = static_cast<char*>(must_alloc(n + 1));
  std::memcpy(p, text, n + 1);
  return p;
}

void describe_poly(const BchPoly* poly, char* buf) {
  if (poly == nullptr)
    std::snprintf(buf, 32, "none");
  else
    std::snprintf(buf, 32, "%04x (m=%u, t=%u)", unsigned{poly->id}, unsigned{poly->m},
                  unsigned{poly->t});
}

char* format_size(uint64_t n, char* buf, size_t size) {
  double value = static_cast<double>(n);
  if (value < 1024.0) {
    std::snprintf(buf, size, "%llu B", static_cast<unsigned long long>(n));
    return buf;
  }
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  value /= 1024.0;
  int count = 1;
  // Stops at the last unit, so 2^50 bytes print as 1024.0 TiB, while 1536 print as 1.5 KiB.
  while (value >= 1024.0 && count < 4) {
    value /= 1024.0;
    ++count;
  }
  std::snprintf(buf, size, "%.1f %s", value, units[count - 1]);
  return buf;
}

namespace {

// The absolute, lexically resolved form of path, or false when it cannot be
// formed within the platform's path-length limit.
bool absolute_form(const char* path, std::string& result) {
  std::string full;
  if (path[0] != '/') {
    std::vector<char> cwd(PATH_MAX);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return false;
    full = cwd.data();
    full += '/';
  }
  full += path;

  // These views point into full, which must not change until result is built.
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Without the npos test, slash + 1 would wrap to 0 and the last component would be read
    // forever.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root, ".." is dropped: /a/../../b gives /b.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  result.clear();
  for (std::string_view part : parts) {
    result += '/';
    result += part;
  }
  if (result.empty()) result.push_back('/');
  // PATH_MAX counts the terminator, hence strictly less. On false, result may hold an overlong
  // path that must not be used.
  return result.size() < PATH_MAX;
}

}  // namespace

char* canonical_path(const char* path) {
  if (path == nullptr) return nullptr;
  std::string resolved;
  // An empty path skips absolute_form, which would turn it into the working directory, and comes
  // back as an empty string.
  if (path[0] != '\0' && absolute_form(path, resolved)) return must_strdup(resolved.c_str());

  // Fallback: resolve the directory part and keep the last component as is.
  // The directory part may need the fallback itself, so trailing components
  // are given up one at a time until a prefix resolves (or has no "/" left
  // but at its start, and stays as it is); they are then appended unchanged.
  // A loop, not recursion: a path can have tens of thousands of components.
  std::string_view head(path);
  std::vector<std::string_view> tails;  // last component first
  std::string joined;
  for (;;) {
    const size_t last = head.rfind('/');
    if (last == std::string_view::npos || last == 0) {
      joined.assign(head);
      break;
    }
    tails.push_back(head.substr(last + 1));
    head = head.substr(0, last);
    if (absolute_form(std::string(head).c_str(), resolved)) {
      joined = resolved;
      break;
    }
  }
  for (auto tail = tails.rbegin(); tail != tails.rend(); ++tail) {
    // A prefix that resolved to "/" already ends in a slash; adding another would give "//name".
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += *tail;
  }
  return must_strdup(joined.c_str());
}
