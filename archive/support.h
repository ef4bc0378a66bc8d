// Process support shared by the archive library and the tools: the program
// name that prefixes every diagnostic, formatted output, allocation that ends
// the process with status 2 when memory runs out, the text forms of a BCH
// polynomial and of a byte size, and lexical path resolution.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bch/registry.h"

// Prefix of every diagnostic; "kesto" until a tool sets its own name.
extern const char* program_name;

// Write to standard error / standard output, or append to the capture
// installed on the calling thread.
void print_err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_out(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text printed while a capture was installed, in order, tagged with its
// stream (1 standard output, 2 standard error).  Consecutive text of one
// stream is kept in one piece.
struct CapturedText {
  int stream;
  std::string text;
};
using CapturedMessages = std::vector<CapturedText>;

// While alive, print_out and print_err on this thread append to *into
// instead of writing.  Captures nest: the previous one is restored on
// destruction.  Other threads are not affected.
class MessageCapture {
 public:
  explicit MessageCapture(CapturedMessages* into);
  ~MessageCapture();
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

 private:
  CapturedMessages* previous_;
};

// Prints captured text in order through print_out/print_err (so into the
// capture installed on this thread, if any), flushing standard output before
// each piece of standard error as the tools do.
void replay_messages(const CapturedMessages& messages);

// Called by print_err, print_out, replay_messages and die_out_of_memory
// around every text they write to the terminal streams (never around
// captured text, so never on a worker): with 1 before the text, with 0 after.  The progress line (common/progress.h)
// sets it to erase itself before a message and draw itself again after.
// Null: nothing is called.  Set and called on one thread only.
extern void (*terminal_write_hook)(int before);

// The text with control bytes as C escapes ("\n", "\t", ... or "\ooo" in
// octal), and a backslash doubled when double_backslash, so that it stays
// on one line of a message.  The tools use it through common/display.h;
// the scan uses it for the paths it prints.  Never fails.
std::string display_text(const char* text, int double_backslash);

// Prints "<program_name>: out of memory" and exits with status 2.
[[noreturn]] void die_out_of_memory();

// Allocation that never returns null: size 0 is served as 1 byte; exhaustion
// ends the process through die_out_of_memory.  Release with free().
void* must_alloc(size_t size);
void* must_realloc(void* block, size_t size);
char* must_strdup(const char* text);

// "none" for null, else "%04x (m=%u, t=%u)"; buf holds 32 bytes.
void describe_poly(const BchPoly* poly, char* buf);

// "%llu B" below 1024, else "%.1f KiB|MiB|GiB|TiB"; returns buf.
char* format_size(uint64_t n, char* buf, size_t size);

// A newly allocated absolute path: relative paths are taken from the working
// directory, "." and ".." resolve lexically, repeated slashes collapse, no
// symbolic link is followed and the file need not exist.  Null on failure.
char* canonical_path(const char* path);
