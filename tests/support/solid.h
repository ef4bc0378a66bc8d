// Archives with solid blocks and catalogs for the tests, laid out as the
// writer lays them out: small files packed in walk order into one block
// until the next does not fit, a file larger than the block size cut into
// pieces of exactly that size in blocks of its own, each group closed by
// its catalog.  The entries go through build_archive like any other.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "archive/catalog.h"
#include "support/fixture.h"

namespace fixture {

// One node: a regular file (data), a directory (name ending "/"), a
// symbolic link (target), a hard link (target names an earlier file), a FIFO.
struct SolidNode {
  std::string name;
  Bytes data;
  uint32_t mode = 0100644;
  std::string target;
  bool hardlink = false;
  int64_t mtime = 1700000000;
  uint32_t mtime_nsec = 0;
  std::vector<CatalogXattr> xattrs;
};

struct SolidLayout {
  uint64_t block_size = 1024;
  int compression = 6;   // of every block and catalog
  uint16_t poly_id = 0;  // BCH layer of every block and catalog
};

// The entries of the archive; `records` (may be null) receives every record
// in archive order, with the SHA-256 and places filled in.
std::vector<Entry> solid_entries(const std::vector<SolidNode>& nodes, const SolidLayout& layout,
                                 std::vector<CatalogRecord>* records = nullptr);

// The index in `entries` of block N's entry; -1 when there is none.
int solid_block_at(const std::vector<Entry>& entries, uint64_t n);

}  // namespace fixture
