// Solid archives for the mount tests and seeds: nodes with their whole
// catalog records (owners, nanoseconds, xattrs, devices), laid out in
// blocks and catalogs as the writer lays them out.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/catalog.h"
#include "archive/checksum.h"
#include "support/fixture.h"

namespace mount_test {

// One node of a solid archive: its record (name, mode, owner, times,
// xattrs, link target, device numbers) and, for a regular file, its data.
struct SolidNode {
  CatalogRecord record;
  fixture::Bytes data;
};

inline SolidNode solid_node(const std::string& name, uint32_t mode, fixture::Bytes data = {}) {
  SolidNode n;
  n.record.name = name;
  n.record.mode = mode;
  n.record.mtime = 1700000000;
  n.data = std::move(data);
  return n;
}

// Where a solid archive's blocks landed among its entries.
struct SolidLayout {
  std::vector<fixture::Entry> entries;
  std::vector<size_t> blocks;  // entry index of block N at [N - 1]
};

// The entries of a solid archive of `nodes`, laid out as the writer does:
// small files packed in order into blocks of at most block_size bytes, a
// file larger than that in pieces of exactly block_size from byte 0 of a
// new block, each group of blocks followed by the catalog that describes
// them (records of nodes without data join the current group).  Blocks are
// compressed at `level` with the code `poly`.
inline SolidLayout solid_archive(std::vector<SolidNode> nodes, uint64_t block_size, int level = 6,
                                 uint16_t poly = 0) {
  SolidLayout out;
  std::vector<CatalogRecord> records;
  fixture::Bytes block;
  auto close_block = [&] {
    if (block.empty()) return;
    fixture::Entry e;
    e.name = catalog_block_name(out.blocks.size() + 1);
    e.data = std::move(block);
    e.compression = level;
    e.poly_id = poly;
    e.mode = 0100600;
    out.blocks.push_back(out.entries.size());
    out.entries.push_back(std::move(e));
    block.clear();
  };
  auto close_group = [&] {
    close_block();
    if (records.empty()) return;
    fixture::Entry c;
    c.name = CATALOG_ENTRY_NAME;
    EXPECT_EQ(catalog_encode(records, &c.data), 0) << "a record breaks a catalog limit";
    c.compression = level;
    c.poly_id = poly;
    c.mode = 0100600;
    out.entries.push_back(std::move(c));
    records.clear();
  };
  for (SolidNode& n : nodes) {
    CatalogRecord r = n.record;
    const bool regular = (r.mode & 0170000) == 0100000 && !r.hardlink;
    r.size = regular ? n.data.size() : 0;
    if (regular && !n.data.empty()) {
      r.place = CATALOG_PLACE_BLOCK;
      sha256_buffer(n.data.data(), n.data.size(), r.sha256);
      if (n.data.size() > block_size) {
        close_group();
        r.block = out.blocks.size() + 1;
        r.offset = 0;
        for (size_t at = 0; at < n.data.size(); at += block_size) {
          const size_t len = std::min<size_t>(block_size, n.data.size() - at);
          block.assign(n.data.begin() + at, n.data.begin() + at + len);
          close_block();
        }
        records.push_back(r);
        close_group();
        continue;
      }
      if (block.size() + n.data.size() > block_size) close_group();
      r.block = out.blocks.size() + 1;
      r.offset = block.size();
      block.insert(block.end(), n.data.begin(), n.data.end());
    }
    records.push_back(r);
  }
  close_group();
  return out;
}

// A tree of every kind for blocks of 256 KiB: d/* share block 1,
// e/next.txt is block 2, big.bin (1 MiB + 777) lies in blocks 3 to 7,
// after.txt is block 8; a symbolic link, a hard link to d/b.bin, a FIFO, a
// device and an empty file have no data in blocks.
inline std::vector<SolidNode> every_kind() {
  std::vector<SolidNode> nodes;
  nodes.push_back(solid_node("d/", 040750));
  nodes.push_back(solid_node("d/a.txt", 0100644, fixture::text_like(3000, 1)));
  nodes.push_back(solid_node("d/b.bin", 0100600, fixture::pseudo_random(5000, 2)));
  nodes.push_back(solid_node("d/c.txt", 0100644, fixture::text_like(100 << 10, 3)));
  nodes.push_back(solid_node("empty", 0100644));
  nodes.push_back(solid_node("e/next.txt", 0100644, fixture::text_like(200 << 10, 4)));  // a second block
  nodes.push_back(solid_node("big.bin", 0100644, fixture::text_like((1 << 20) + 777, 5)));  // five pieces
  nodes.push_back(solid_node("after.txt", 0100644, fixture::text_like(1000, 6)));
  nodes.push_back(solid_node("link", 0120777));
  nodes.back().record.target = "d/a.txt";
  nodes.push_back(solid_node("hard", 0100600));
  nodes.back().record.hardlink = true;
  nodes.back().record.target = "d/b.bin";
  nodes.push_back(solid_node("fifo", 010640));
  nodes.push_back(solid_node("null", 020666));
  nodes.back().record.dev_major = 1;
  nodes.back().record.dev_minor = 3;
  return nodes;
}

}  // namespace mount_test
