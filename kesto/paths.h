// Relative paths and open descriptors, as the create and extract modes
// handle them.
#pragma once
#include <unistd.h>

#include <string>

// The components of a relative path without empty and "." ones, joined by
// "/" (a new text, "" when nothing is left); null when the path is absolute
// or has a ".." component.
char* clean_relative_path(const char* path);

// A name as messages and listings show it: control bytes as C escapes
// ("\n", "\t", ... or "\ooo" in octal) and a backslash doubled, so that
// every name stays on one line and shows no bytes a terminal acts on.
std::string display_name(const char* name);

// An owned file descriptor, closed when it goes out of scope.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int d) : fd(d) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    const int d = fd;
    fd = -1;
    return d;
  }
};
