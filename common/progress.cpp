// The progress line.  It is drawn as "\r" + text + "\033[K" (erase to the
// end of the line, so a shorter text leaves nothing of a longer one) and
// erased as "\r\033[K", with unbuffered writes to descriptor 2 so that it
// never mixes into stdio's buffer of standard error.
#include "common/progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "archive/support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);

Progress* current = nullptr;  // the active line, for the message hook
bool shown_before_message = false;

void write_all(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a terminal that fails to take the line loses only the line
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void erase(Progress* p) {
  if (!p->shown) return;
  static const char erase_line[] = "\r\033[K";
  write_all(erase_line, sizeof erase_line - 1);
  p->shown = false;
}

void draw(Progress* p, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - p->start).count();
  char line[256];
  line[0] = '\r';
  progress_format(p->done, p->total, elapsed, line + 1, sizeof line - 8);
  std::strcat(line, "\033[K");
  std::fflush(stderr);
  write_all(line, std::strlen(line));
  p->shown = true;
  p->last_draw = now;
}

void message_hook(int before) {
  Progress* p = current;
  if (p == nullptr) return;
  if (before) {
    // Text already buffered for the terminal goes out before the line leaves.
    std::fflush(stderr);
    shown_before_message = p->shown;
    erase(p);
    return;
  }
  std::fflush(stderr);
  if (isatty(STDOUT_FILENO)) std::fflush(stdout);
  if (shown_before_message) draw(p, Clock::now());
}

void format_time(double seconds, char* buf, size_t size) {
  const unsigned long long s = static_cast<unsigned long long>(seconds + 0.5);
  if (s >= 3600)
    std::snprintf(buf, size, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, size, "%llu:%02llu", s / 60, s % 60);
}

}  // namespace

void progress_format(uint64_t done, uint64_t total, double elapsed, char* buf, unsigned size) {
  char done_text[32];
  char total_text[32];
  char rate_text[32];
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  format_size(done, done_text, sizeof done_text);
  format_size(static_cast<uint64_t>(rate), rate_text, sizeof rate_text);
  if (total == 0) {
    std::snprintf(buf, size, "%s: %s, %s/s", program_name, done_text, rate_text);
    return;
  }
  format_size(total, total_text, sizeof total_text);
  const unsigned percent =
      done >= total ? 100u : static_cast<unsigned>(static_cast<double>(done) * 100.0 / total);
  char left_text[32] = "--:--";
  if (rate > 0 && done <= total) format_time((total - done) / rate, left_text, sizeof left_text);
  std::snprintf(buf, size, "%s: %s of %s (%u%%), %s/s, %s left", program_name, done_text,
                total_text, percent, rate_text, left_text);
}

void progress_begin(Progress* p, uint64_t total, int enabled) {
  *p = Progress{};
  p->total = total;
  p->start = Clock::now();
  p->last_draw = p->start;
  if (!enabled || !isatty(STDERR_FILENO)) return;
  p->active = true;
  current = p;
  terminal_write_hook = message_hook;
}

void progress_advance(Progress* p, uint64_t bytes) {
  if (!p->active) return;
  p->done += bytes;
  const Clock::time_point now = Clock::now();
  if (now - p->last_draw >= REDRAW_INTERVAL || (!p->shown && now - p->start >= REDRAW_INTERVAL))
    draw(p, now);
}

void progress_hide(Progress* p) {
  if (p->active) erase(p);
}

void progress_end(Progress* p) {
  if (!p->active) return;
  erase(p);
  p->active = false;
  if (current == p) {
    current = nullptr;
    terminal_write_hook = nullptr;
  }
}
