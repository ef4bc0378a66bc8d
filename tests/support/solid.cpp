/*
 * Turns a list of nodes into block and catalog entries in a single pass. Each node becomes a
 * record, and file data is either appended to the open block or cut into blocks of its own.
 * Closing a group writes the open block, then the catalog of the pending records. next_block is
 * the number the open block will get, so a record can name its block before that block is written.
 */
#include "support/solid.h"

#include <gtest/gtest.h>

#include "archive/checksum.h"

namespace fixture {

namespace {

CatalogRecord record_of(const SolidNode& node) {
  CatalogRecord r;
  r.name = node.name;
  r.mode = node.mode;
  r.mtime = node.mtime;
  r.mtime_nsec = node.mtime_nsec;
  r.xattrs = node.xattrs;
  r.uid = 1000;
  r.gid = 1000;
  r.hardlink = node.hardlink;
  r.target = node.target;
  return r;
}

}  // namespace

std::vector<Entry> solid_entries(const std::vector<SolidNode>& nodes, const SolidLayout& layout,
                                 std::vector<CatalogRecord>* all) {
  std::vector<Entry> entries;
  std::vector<CatalogRecord> records;
  Bytes block;
  uint64_t next_block = 1;
  auto entry = [&](const std::string& name, const Bytes& data) {
    Entry e;
    e.name = name;
    e.data = data;
    e.mode = 0100600;
    e.compression = layout.compression;
    e.poly_id = layout.poly_id;
    entries.push_back(e);
  };
  // Block first, catalog second. With nothing pending it writes nothing, so repeated calls are
  // harmless.
  auto close_group = [&]() {
    if (!block.empty()) entry(catalog_block_name(next_block++), block);
    block.clear();
    if (records.empty()) return;
    Bytes data;
    EXPECT_EQ(catalog_encode(records, &data), 0);
    entry(CATALOG_ENTRY_NAME, data);
    if (all != nullptr) all->insert(all->end(), records.begin(), records.end());
    records.clear();
  };
  for (const SolidNode& node : nodes) {
    CatalogRecord r = record_of(node);
    // A hard link has a regular mode but brings no data of its own; like an empty file, it gets a
    // record without a place.
    const bool regular = (node.mode & 0170000) == 0100000 && !node.hardlink;
    if (!regular || node.data.empty()) {
      if (records.size() == CATALOG_MAX_RECORDS) close_group();
      records.push_back(r);
      continue;
    }
    r.size = node.data.size();
    r.place = CATALOG_PLACE_BLOCK;
    sha256_buffer(node.data.data(), node.data.size(), r.sha256);
    // With a block size of 1024, 2500 bytes become blocks of 1024, 1024 and 452, described by one
    // record that names the first.
    if (node.data.size() > layout.block_size) {
      close_group();
      r.block = next_block;
      r.offset = 0;
      for (uint64_t at = 0; at < node.data.size(); at += layout.block_size) {
        const uint64_t n = std::min<uint64_t>(layout.block_size, node.data.size() - at);
        entry(catalog_block_name(next_block++), Bytes(node.data.begin() + at, node.data.begin() + at + n));
      }
      records.push_back(r);
      close_group();
      continue;
    }
    // 1000 bytes plus 24 still fit in 1024; one more closes the group. The place is taken
    // afterwards because closing may advance next_block and empty the block.
    if (block.size() + node.data.size() > layout.block_size || records.size() == CATALOG_MAX_RECORDS)
      close_group();
    r.block = next_block;
    r.offset = block.size();
    block.insert(block.end(), node.data.begin(), node.data.end());
    records.push_back(r);
  }
  close_group();
  return entries;
}

int solid_block_at(const std::vector<Entry>& entries, uint64_t n) {
  const std::string name = catalog_block_name(n);
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) return static_cast<int>(i);
  return -1;
}

}  // namespace fixture
