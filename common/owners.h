// RAII owners for the C resources the tools hold: descriptors, stdio streams
// and texts from malloc (must_alloc, must_strdup, canonical_path, ...).
// The descriptor owner UniqueFd is common/fd.h.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/fd.h"

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A text or buffer released with free().
using Text = std::unique_ptr<char, FreeDeleter>;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
// A stream closed with fclose(); its close status is lost, so a writer that
// must know it calls fclose(file.release()) itself.
using File = std::unique_ptr<FILE, FileCloser>;
