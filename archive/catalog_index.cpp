// The file index over catalogs.  The items are walked once in file order and
// cut into groups at each catalog entry: a group is everything between the
// previous catalog and this one.  A catalog's records are matched to the
// ordinary entries of its group by name; records in blocks find their blocks
// by N anywhere in the archive, so that a block whose neighbours were lost
// still serves its files.  What no record claims falls back: an ordinary
// entry to the record of its header, a block to a CatalogLoss that names it.
//
// The length of a missing block is not known; it is taken as the block size
// the archive shows (its largest block, which a writer of fixed-size pieces
// fills exactly), and checked against the blocks after it: a run that does
// not add up loses the rest of the file rather than placing bytes at a guess.
#include "archive/catalog_index.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "archive/entry_kind.h"
#include "archive/recovery.h"

namespace {

struct Block {
  size_t position;
  uint64_t size;  // the block's data size, from its header
};

struct Builder {
  const std::vector<CatalogIndexItem>& items;
  CatalogIndex* out;
  std::map<uint64_t, Block> blocks;  // by N; the first entry of a name wins
  uint64_t block_size = 0;           // the largest block's data size
  std::vector<bool> used;            // by position: a block that a record points into

  void add_piece(CatalogFile* file, uint64_t at, uint64_t length, uint64_t n, size_t entry,
                 uint64_t offset) {
    CatalogPiece piece;
    piece.file_offset = at;
    piece.length = length;
    piece.block = n;
    piece.entry = entry;
    piece.offset = offset;
    if (entry == CATALOG_MISSING) file->lost = true;
    file->pieces.push_back(piece);
  }

  // The pieces of a record in blocks.
  void resolve_blocks(CatalogFile* file) {
    const CatalogRecord& r = file->record;
    uint64_t remaining = r.size;
    uint64_t n = r.block;
    uint64_t offset = r.offset;
    uint64_t at = 0;
    bool guessed = false;  // a missing block's length was assumed
    while (remaining > 0) {
      const auto found = blocks.find(n);
      if (found != blocks.end()) {
        const Block& b = found->second;
        // A middle piece fills its block: a shorter one there means the
        // lengths assumed for the missing blocks before it were wrong.
        const bool misplaced =
            offset >= b.size || (guessed && remaining > b.size && b.size != block_size);
        if (misplaced) {
          add_piece(file, at, remaining, 0, CATALOG_MISSING, 0);
          return;
        }
        const uint64_t length = std::min(b.size - offset, remaining);
        add_piece(file, at, length, n, b.position, offset);
        at += length;
        remaining -= length;
        if (n == UINT64_MAX) break;
        ++n;
        offset = 0;
        continue;
      }
      // Missing blocks up to the next one that exists.
      const auto next = blocks.upper_bound(n);
      if (next == blocks.end() || block_size == 0 || offset >= block_size) {
        add_piece(file, at, remaining, n, CATALOG_MISSING, offset);
        return;
      }
      const uint64_t count = next->first - n;
      const uint64_t first = block_size - offset;
      uint64_t length = remaining;
      if (count - 1 <= (remaining - std::min(first, remaining)) / block_size)
        length = std::min(remaining, first + (count - 1) * block_size);
      add_piece(file, at, length, n, CATALOG_MISSING, offset);
      guessed = true;
      at += length;
      remaining -= length;
      n = next->first;
      offset = 0;
    }
    if (remaining > 0) add_piece(file, at, remaining, 0, CATALOG_MISSING, 0);
  }

  void legacy(size_t position) {
    CatalogFile file;
    file.record = catalog_record_from_entry(&items[position].info, nullptr, 0);
    file.source = CATALOG_FILE_ENTRY;
    file.entry = position;
    out->files.push_back(std::move(file));
  }

  // Closes the group of entries `ordinary` and blocks `group_blocks` with the
  // catalog at `catalog` (CATALOG_MISSING at the end of the archive).
  void close_group(const std::vector<size_t>& ordinary, const std::vector<size_t>& group_blocks,
                   size_t catalog, const CatalogDecode& decode, const CatalogRecordsSeen& seen) {
    std::vector<CatalogRecord> records;
    std::string why;
    bool whole = true;
    if (catalog != CATALOG_MISSING) {
      std::vector<uint8_t> data;
      if (decode(catalog, &data) != 0) {
        whole = false;
        why = "cannot be recovered";
      } else if (catalog_decode(data.data(), data.size(), &records, &why) != 0) {
        whole = false;
      }
      if (seen && !records.empty()) seen(catalog, &records);
    }
    const size_t first_file = out->files.size();
    // Records of ordinary entries, matched in order by name: each name's
    // entries in file order, the next unclaimed one first.
    std::vector<bool> claimed(ordinary.size(), false);
    std::unordered_map<std::string_view, std::vector<size_t>> by_name;
    std::unordered_map<std::string_view, size_t> next_of;
    for (size_t i = 0; i < ordinary.size(); ++i) by_name[items[ordinary[i]].info.name].push_back(i);
    std::vector<CatalogFile> described;
    for (size_t ordinal = 0; ordinal < records.size(); ++ordinal) {
      CatalogRecord& r = records[ordinal];
      CatalogFile file;
      file.catalog = catalog;
      file.ordinal = ordinal;
      r.described = true;
      if (r.place == CATALOG_PLACE_ENTRY) {
        file.source = CATALOG_FILE_DESCRIBED;
        const auto found = by_name.find(r.name);
        if (found != by_name.end()) {
          size_t& next = next_of[found->first];
          if (next < found->second.size()) {
            const size_t i = found->second[next++];
            claimed[i] = true;
            file.entry = ordinary[i];
          }
        }
        file.lost = file.entry == CATALOG_MISSING;
      } else if (r.place == CATALOG_PLACE_BLOCK && r.size > 0) {
        file.source = CATALOG_FILE_BLOCKS;
      } else {
        file.source = CATALOG_FILE_NO_DATA;
      }
      file.record = std::move(r);
      described.push_back(std::move(file));
    }
    // Entries no record claims are read from their headers, before the
    // catalog's files: a group whose catalog was lost keeps its file order.
    for (size_t i = 0; i < ordinary.size(); ++i)
      if (!claimed[i]) legacy(ordinary[i]);
    for (CatalogFile& file : described) {
      if (file.source == CATALOG_FILE_BLOCKS) resolve_blocks(&file);
      const size_t index = out->files.size();
      for (size_t p = 0; p < file.pieces.size(); ++p) {
        const size_t entry = file.pieces[p].entry;
        if (entry == CATALOG_MISSING) continue;
        used[entry] = true;
        out->uses[entry].push_back(CatalogUse{index, p});
      }
      out->files.push_back(std::move(file));
    }
    CatalogLoss loss;
    loss.catalog = catalog;
    loss.why = why;
    loss.before_file = first_file;
    for (size_t position : group_blocks) {
      uint64_t n = 0;
      catalog_entry_is_block(&items[position].info, &n);
      if (!used[position]) loss.blocks.push_back(n);
    }
    if (!whole || !loss.blocks.empty()) out->losses.push_back(std::move(loss));
  }
};

}  // namespace

void catalog_index_build(const std::vector<CatalogIndexItem>& items, const CatalogDecode& decode,
                         CatalogIndex* out, const CatalogRecordsSeen& seen) {
  *out = CatalogIndex{};
  Builder b{items, out, {}, 0, std::vector<bool>(items.size(), false)};
  for (size_t i = 0; i < items.size(); ++i) {
    uint64_t n = 0;
    if (items[i].damaged || !catalog_entry_is_block(&items[i].info, &n)) continue;
    out->solid = true;
    b.blocks.emplace(n, Block{i, items[i].info.data_size});
    b.block_size = std::max(b.block_size, items[i].info.data_size);
  }
  std::vector<size_t> ordinary;
  std::vector<size_t> group_blocks;
  for (size_t i = 0; i < items.size(); ++i) {
    const CatalogIndexItem& item = items[i];
    if (item.damaged || item.info.name == nullptr || recovery_entry_is_record(&item.info)) continue;
    uint64_t n = 0;
    if (catalog_entry_is_block(&item.info, &n)) {
      group_blocks.push_back(i);
    } else if (catalog_entry_is_catalog(&item.info)) {
      out->solid = true;
      b.close_group(ordinary, group_blocks, i, decode, seen);
      ordinary.clear();
      group_blocks.clear();
    } else {
      ordinary.push_back(i);
    }
  }
  b.close_group(ordinary, group_blocks, CATALOG_MISSING, decode, seen);
}

std::vector<std::pair<uint64_t, uint64_t>> catalog_lost_ranges(const CatalogFile& file) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const CatalogPiece& piece : file.pieces) {
    if (piece.entry != CATALOG_MISSING) continue;
    const uint64_t from = piece.file_offset;
    const uint64_t to = piece.file_offset + piece.length;
    if (!ranges.empty() && ranges.back().second == from)
      ranges.back().second = to;
    else
      ranges.emplace_back(from, to);
  }
  return ranges;
}

EntryInfo catalog_record_info(const CatalogRecord& record) {
  EntryInfo info{};
  info.name = const_cast<char*>(record.name.c_str());
  info.mode = record.mode;
  info.mtime = record.mtime;
  info.data_size = record.size;
  if (record.hardlink) info.flags |= ENTRY_FLAG_HARDLINK;
  // A link's data is its target, a device's its two numbers, as in an entry.
  const uint32_t type = record.mode & 0170000u;
  if (record.hardlink || type == 0120000u) info.data_size = record.target.size();
  if (type == 0020000u || type == 0060000u) info.data_size = ENTRY_DEVICE_DATA_SIZE;
  if (record.place == CATALOG_PLACE_BLOCK) std::memcpy(info.sha256, record.sha256, 32);
  return info;
}
