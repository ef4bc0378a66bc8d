// Process support shared by the archive library and the tools: the program
// name that prefixes every diagnostic, formatted output, allocation that ends
// the process with status 2 when memory runs out, the text forms of a BCH
// polynomial and of a byte size, and lexical path resolution.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bch/registry.h"

// Prefix of every diagnostic; "kesto" until a tool sets its own name.
extern const char* program_name;

void print_err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_out(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
