// The file index over catalogs: items are made in memory (names, sizes,
// damaged spans) and the catalogs' data is encoded with catalog_encode, so
// every case states exactly the layout it resolves.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "archive/catalog.h"
#include "archive/catalog_index.h"

namespace {

// An archive laid out in memory, one item per entry or damaged span, in archive order. A test
// appends items with entry, block, damaged and catalog, then calls build, which hands them to
// catalog_index_build and serves catalog data from the map. An item's position in items is its
// identity throughout: the appending methods other than damaged return it, catalogs and unreadable
// are keyed by it, and the index reports it as entry.
struct Layout {
  // Items keep bare pointers into these strings. A deque does not move its elements on push_back;
  // a vector would on growing, and short names stored inside the string object would then leave
  // those pointers dangling.
  std::deque<std::string> names;  // stable storage for the borrowed names
  std::vector<CatalogIndexItem> items;
  std::map<size_t, std::vector<uint8_t>> catalogs;  // by position
  std::map<size_t, bool> unreadable;                // catalogs whose decode fails

  size_t entry(const std::string& name, uint64_t data_size, uint32_t mode = 0100644) {
    names.push_back(name);
    CatalogIndexItem item;
    item.info.name = names.back().data();
    item.info.data_size = data_size;
    item.info.mode = mode;
    item.info.mtime = 1700000000;
    // Every item spans 100 bytes of archive whatever its data_size, so item 3 covers [300, 400)
    // and offsets rise with position without gaps.
    item.offset = static_cast<int64_t>(items.size()) * 100;
    item.end = item.offset + 100;
    items.push_back(item);
    return items.size() - 1;
  }
  size_t block(uint64_t n, uint64_t data_size) { return entry(catalog_block_name(n), data_size, 0100600); }
  // A damaged span has no name to go by, but it takes a position like any entry, so the entries
  // after it are numbered one higher than if it were left out.
  void damaged() {
    CatalogIndexItem item;
    item.damaged = true;
    item.offset = static_cast<int64_t>(items.size()) * 100;
    item.end = item.offset + 100;
    items.push_back(item);
  }
  size_t catalog(const std::vector<CatalogRecord>& records) {
    const size_t at = entry(CATALOG_ENTRY_NAME, 0, 0100600);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_EQ(catalog_encode(records, &catalogs[at]), 0);
    return at;
  }
  CatalogIndex build() {
    CatalogIndex index;
    catalog_index_build(items, [this](size_t position, std::vector<uint8_t>* data) {
      // Any nonzero result means the catalog's data could not be had. Looking up with [] adds a
      // false entry for positions no test marked, so a catalog is readable unless told otherwise.
      if (unreadable[position]) return 3;
      *data = catalogs.at(position);
      return 0;
    }, &index);
    return index;
  }
};

// A regular file whose bytes lie in block number `block`, starting `offset` bytes into that
// block's data. The number is the N of the block's name, not the position of its entry.
CatalogRecord in_block(const std::string& name, uint64_t size, uint64_t block, uint64_t offset) {
  CatalogRecord r;
  r.name = name;
  r.mode = 0100644;
  r.size = size;
  r.place = CATALOG_PLACE_BLOCK;
  r.block = block;
  r.offset = offset;
  return r;
}

CatalogRecord no_data(const std::string& name, uint32_t mode) {
  CatalogRecord r;
  r.name = name;
  r.mode = mode;
  return r;
}

// The uid is a mark: Layout::entry sets no owner, so a file that shows 1234 must have taken its
// attributes from the catalog record and not from the entry's header.
CatalogRecord in_entry(const std::string& name) {
  CatalogRecord r = no_data(name, 0100644);
  r.place = CATALOG_PLACE_ENTRY;
  r.uid = 1234;
  return r;
}

// file_offset:length@entry for each piece ("-" for a lost one).
std::string pieces(const CatalogFile& f) {
  std::string s;
  for (const CatalogPiece& p : f.pieces) {
    if (!s.empty()) s += " ";
    // A present piece also shows where it starts in the entry's data, after a plus sign: 0:20@0+10
    // is 20 bytes from the file's start, found 10 bytes into entry 0.
    s += std::to_string(p.file_offset) + ":" + std::to_string(p.length) + "@" +
         (p.entry == CATALOG_MISSING ? std::string("-") : std::to_string(p.entry) + "+" + std::to_string(p.offset));
  }
  return s;
}

TEST(CatalogIndex, ArchiveWithoutCatalogsGivesEveryEntryFromItsHeader) {
  Layout l;
  l.entry("d/", 0, 040755);
  l.entry("d/a", 10);
  l.entry("rec", 5);  // an ordinary name, not the recovery record's
  const CatalogIndex index = l.build();
  // Solid is false here and true in the next test, where a catalog and a block are present.
  EXPECT_FALSE(index.solid);
  ASSERT_EQ(index.files.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(index.files[i].source, CATALOG_FILE_ENTRY);
    EXPECT_EQ(index.files[i].entry, i);
    EXPECT_FALSE(index.files[i].record.described);
  }
  EXPECT_EQ(index.files[1].record.name, "d/a");
  EXPECT_EQ(index.files[1].record.size, 10u);
  EXPECT_TRUE(index.losses.empty());
}

TEST(CatalogIndex, PackedGroupResolvesPiecesAndUses) {
  Layout l;
  const size_t b1 = l.block(1, 30);
  // The two files fill the block's 30 bytes between them: d/a takes [0, 10) and d/b takes [10,
  // 30). The directory and the empty file have no place in any block.
  l.catalog({no_data("d/", 040755), in_block("d/a", 10, 1, 0), in_block("d/b", 20, 1, 10),
             no_data("d/empty", 0100644)});
  const CatalogIndex index = l.build();
  EXPECT_TRUE(index.solid);
  ASSERT_EQ(index.files.size(), 4u);
  EXPECT_EQ(index.files[0].source, CATALOG_FILE_NO_DATA);
  EXPECT_EQ(index.files[1].source, CATALOG_FILE_BLOCKS);
  EXPECT_EQ(pieces(index.files[1]), "0:10@0+0");
  EXPECT_EQ(pieces(index.files[2]), "0:20@0+10");
  EXPECT_EQ(index.files[3].source, CATALOG_FILE_NO_DATA);
  EXPECT_TRUE(index.files[2].record.described);
  ASSERT_EQ(index.uses.count(b1), 1u);
  ASSERT_EQ(index.uses.at(b1).size(), 2u);
  // Uses are keyed by the block's entry position and hold indexes into files. The directory is
  // files[0], so d/b, the second user of the block, is file 2.
  EXPECT_EQ(index.uses.at(b1)[1].file, 2u);
  EXPECT_TRUE(index.losses.empty());
}

struct LargeCase {
  const char* name;
  std::vector<int> present;  // block Ns that exist (each of 100 bytes but the last, 50)
  const char* pieces;
  bool lost;
};

class CatalogIndexLarge : public testing::TestWithParam<LargeCase> {};

// A file of 350 bytes over blocks 2..5 of 100, 100, 100 and 50 bytes; block
// 1 holds 100 bytes of another file so the block size is known even when
// every piece of the large file is missing.
TEST_P(CatalogIndexLarge, PiecesAndLostRanges) {
  Layout l;
  l.block(1, 100);
  l.catalog({in_block("small", 100, 1, 0)});
  // Positions here are fixed by the two items already added: block 1 is entry 0 and its catalog
  // entry 1, so the first item of `present` is entry 2, as the expected strings have it.
  std::map<int, size_t> at;
  for (int n : GetParam().present) {
    if (n == 0) {
      // One damaged span may stand for several blocks. With {2, 0, 5} both 3 and 4 are gone, and
      // the 200 bytes between blocks 2 and 5 come out as a single lost piece, 100:200@-.
      l.damaged();
      continue;
    }
    // Blocks 2 to 4 supply 300 of the file's 350 bytes, which leaves 50 for block 5.
    at[n] = l.block(static_cast<uint64_t>(n), n == 5 ? 50 : 100);
  }
  l.catalog({in_block("big", 350, 2, 0)});
  const CatalogIndex index = l.build();
  ASSERT_EQ(index.files.size(), 2u);
  const CatalogFile& big = index.files[1];
  EXPECT_EQ(pieces(big), GetParam().pieces);
  EXPECT_EQ(big.lost, GetParam().lost);
  // Lost pieces count too: the pieces must add up to the file's size, so that a reader finds a
  // piece, present or lost, for every offset.
  uint64_t covered = 0;
  for (const CatalogPiece& p : big.pieces) covered += p.length;
  EXPECT_EQ(covered, 350u);
  // The catalog that names the missing blocks was read, so the damage shows as a lost file and not
  // as a loss of records.
  EXPECT_TRUE(index.losses.empty());
}

// 0 in `present` stands for a damaged span in that place.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogIndexLarge,
    testing::Values(LargeCase{"Whole", {2, 3, 4, 5}, "0:100@2+0 100:100@3+0 200:100@4+0 300:50@5+0", false},
                    LargeCase{"MiddleLost", {2, 0, 4, 5}, "0:100@2+0 100:100@- 200:100@4+0 300:50@5+0", true},
                    LargeCase{"TwoLost", {2, 0, 5}, "0:100@2+0 100:200@- 300:50@4+0", true},
                    LargeCase{"FirstLost", {0, 3, 4, 5}, "0:100@- 100:100@3+0 200:100@4+0 300:50@5+0", true},
                    LargeCase{"LastLost", {2, 3, 4, 0}, "0:100@2+0 100:100@3+0 200:100@4+0 300:50@-", true},
                    LargeCase{"AllLost", {0}, "0:350@-", true}),
    [](const testing::TestParamInfo<LargeCase>& info) { return std::string(info.param.name); });

TEST(CatalogIndex, MissingLengthsThatDoNotAddUpLoseTheRest) {
  // Block 3 is missing, block 4 is shorter than the block size but is not
  // the file's last piece: the length assumed for block 3 cannot be right.
  Layout l;
  l.block(2, 100);
  l.damaged();
  l.block(4, 60);
  l.catalog({in_block("big", 350, 2, 0)});
  const CatalogIndex index = l.build();
  ASSERT_EQ(index.files.size(), 1u);
  // Block 4 is there as entry 2 but goes unused, since its place in the file rests on the length
  // guessed for block 3. Bytes 200 to 350 become one lost piece of 150.
  EXPECT_EQ(pieces(index.files[0]), "0:100@0+0 100:100@- 200:150@-");
}

TEST(CatalogIndex, HugeRecordOverFewBlocksStaysSmall) {
  Layout l;
  l.block(1, 100);
  l.block(1000000000000, 100);
  // At 100 bytes a block this size would span about 1.8e17 blocks. The pieces must follow the
  // blocks that exist, not the size a record claims, or building the index would exhaust memory.
  l.catalog({in_block("huge", UINT64_MAX, 1, 0)});
  const CatalogIndex index = l.build();
  ASSERT_EQ(index.files.size(), 1u);
  EXPECT_LE(index.files[0].pieces.size(), 4u);
  EXPECT_TRUE(index.files[0].lost);
}

TEST(CatalogIndex, DescribedEntriesAreMatchedByNameAndAMissingOneIsLost) {
  Layout l;
  const size_t a = l.entry("a", 5);
  l.damaged();  // "b" was here
  const size_t c = l.entry("c", 7);
  // This is entry 3, behind a and c in the archive, and the catalog that follows does not list it.
  const size_t stray = l.entry("stray", 1);
  l.catalog({in_entry("a"), in_entry("b"), in_entry("c")});
  const CatalogIndex index = l.build();
  ASSERT_EQ(index.files.size(), 4u);
  EXPECT_EQ(index.files[0].record.name, "stray");  // no record: from its header, first
  EXPECT_EQ(index.files[0].entry, stray);
  EXPECT_FALSE(index.files[0].record.described);
  EXPECT_EQ(index.files[1].source, CATALOG_FILE_DESCRIBED);
  EXPECT_EQ(index.files[1].entry, a);
  EXPECT_EQ(index.files[1].record.uid, 1234u);
  EXPECT_TRUE(index.files[2].lost);
  // The record for b is kept though its entry is gone, so the file still appears under its name,
  // between a and c as the catalog orders them.
  EXPECT_EQ(index.files[2].entry, CATALOG_MISSING);
  EXPECT_EQ(index.files[3].entry, c);
}

TEST(CatalogIndex, UnreadableCatalogLosesItsRecordsButNotItsEntries) {
  Layout l;
  l.entry("before", 1);
  l.catalog({in_entry("before")});
  const size_t a = l.entry("a", 5);
  l.block(1, 10);
  l.block(2, 10);
  // The entries since the previous catalog, a and blocks 1 and 2, belong to this one. With its
  // records out of reach, a falls back to its header, while x and y have no header and leave just
  // their block numbers behind.
  const size_t bad = l.catalog({in_entry("a"), in_block("x", 10, 1, 0), in_block("y", 10, 2, 0)});
  l.unreadable[bad] = true;
  const CatalogIndex index = l.build();
  ASSERT_EQ(index.files.size(), 2u);
  EXPECT_TRUE(index.files[0].record.described);
  EXPECT_EQ(index.files[1].entry, a);
  EXPECT_FALSE(index.files[1].record.described);
  ASSERT_EQ(index.losses.size(), 1u);
  EXPECT_EQ(index.losses[0].catalog, bad);
  EXPECT_EQ(index.losses[0].why, "cannot be recovered");
  EXPECT_EQ(index.losses[0].blocks, (std::vector<uint64_t>{1, 2}));
  // The place in files where the lost records would have stood: after "before", which is files[0],
  // and ahead of a, which is files[1].
  EXPECT_EQ(index.losses[0].before_file, 1u);
}

TEST(CatalogIndex, TruncatedCatalogKeepsTheRecordsBeforeItsFault) {
  Layout l;
  l.block(1, 20);
  // Both files share block 1, so losing the record of y leaves the block still in use by x.
  const size_t cat = l.catalog({in_block("x", 10, 1, 0), in_block("y", 10, 1, 10)});
  // Cut the last record short: the first stays readable.
  l.catalogs[cat].resize(l.catalogs[cat].size() - 3);
  const CatalogIndex index = l.build();
  ASSERT_EQ(index.files.size(), 1u);
  EXPECT_EQ(index.files[0].record.name, "x");
  ASSERT_EQ(index.losses.size(), 1u);
  // Just that a reason is given; the decoder's tests check the wording.
  EXPECT_FALSE(index.losses[0].why.empty());
  EXPECT_TRUE(index.losses[0].blocks.empty());  // block 1 still has a file that names it
}

TEST(CatalogIndex, BlocksWithoutTheirCatalogAreNamedAsALoss) {
  Layout l;
  l.block(1, 10);
  l.catalog({in_block("x", 10, 1, 0)});
  l.block(2, 10);
  l.block(3, 10);
  l.damaged();  // the catalog of blocks 2 and 3
  const CatalogIndex index = l.build();
  ASSERT_EQ(index.files.size(), 1u);
  ASSERT_EQ(index.losses.size(), 1u);
  // No catalog entry survives to point at, so the loss is known from the blocks alone: 2 and 3
  // come after the last catalog and no record names them.
  EXPECT_EQ(index.losses[0].catalog, CATALOG_MISSING);
  EXPECT_EQ(index.losses[0].blocks, (std::vector<uint64_t>{2, 3}));
  // Equal to files.size(), as the loss comes after the last file; it is not a valid index here.
  EXPECT_EQ(index.losses[0].before_file, 1u);
}

}  // namespace
