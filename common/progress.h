// The progress line of long runs: one self-updating line on standard error,
// "PROGRAM: DONE of TOTAL (P%), RATE/s, M:SS left", drawn at most five times
// a second and erased when the run ends.  It is shown only when standard
// error is a terminal and the caller enables it (kesto without -q), so that
// pipes, scripts and logs see exactly the messages they would without it.
//
// Messages stay whole: while the line is shown, print_err and print_out
// (archive/support) erase it before their text and draw it again after,
// through terminal_write_hook; standard output is flushed before the line is
// drawn again when it is a terminal too.  A tool that writes to the terminal
// streams by other means calls progress_hide first.
//
// Every function is called from one thread, the one that commits the work
// (the pipeline's committing thread), and at most one line is active.
#pragma once
#include <chrono>
#include <cstdint>

struct Progress {
  bool active;                   // begun with a terminal and enabled, not yet ended
  bool shown;                    // the line is on the terminal now
  uint64_t total;                // 0: unknown (a pipe), shown without share and time left
  uint64_t done;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_draw;
};

// Starts a line for `total` bytes.  Nothing is ever shown unless enabled
// and standard error is a terminal; the first draw comes after 200 ms, so
// short runs show nothing.  Never fails.
void progress_begin(Progress* p, uint64_t total, int enabled);

// Counts bytes as done and redraws when 200 ms have passed since the last
// draw.  Does nothing on an inactive line.
void progress_advance(Progress* p, uint64_t bytes);

// Erases the line if it is shown; the next message or advance draws it again.
void progress_hide(Progress* p);

// Erases the line and ends it; the terminal is as it was before begin.
void progress_end(Progress* p);

// The text of the line without "\r" or erase codes, for the given figures
// (elapsed in seconds); the program name comes first.
void progress_format(uint64_t done, uint64_t total, double elapsed, char* buf, unsigned size);
