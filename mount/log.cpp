// The daemon's log.  The line is formatted once into a buffer and written
// with one call, so lines of concurrent threads never mix.
#include "mount/log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
std::atomic<bool> use_syslog{false};
}

void log_to_syslog() {
  openlog("kesto_mount", LOG_PID, LOG_DAEMON);
  use_syslog = true;
}

void log_line(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (use_syslog) {
    syslog(LOG_ERR, "%s", text);
    return;
  }
  const std::string line = std::string("kesto_mount: ") + text + "\n";
  // One write: a short write to a terminal or pipe is not retried.
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line.data(), line.size());
}
