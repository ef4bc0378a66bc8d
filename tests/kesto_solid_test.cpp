// The reading modes on archives with solid blocks and catalogs, through the
// real executable.  The archives are laid out by the test support as the
// writer lays them out; the same nodes written one entry per file, as
// archives before catalogs were, are the listing's oracle.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/solid.h"

namespace {

using fixture::Bytes;
using fixture::RunResult;
using fixture::SolidNode;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

SolidNode file(const std::string& name, const Bytes& data) {
  SolidNode n;
  n.name = name;
  n.data = data;
  return n;
}

SolidNode special(const std::string& name, uint32_t mode, const std::string& target = "",
                  bool hardlink = false) {
  SolidNode n;
  n.name = name;
  n.mode = mode;
  n.target = target;
  n.hardlink = hardlink;
  return n;
}

// A tree of every kind the test user can make, with block size 1024: d/a
// and d/b share block 1, big (3000 bytes) fills blocks 2, 3 and 4, tail goes
// to block 5.
std::vector<SolidNode> tree() {
  return {special("d/", 040755),
          file("d/a", fixture::text_like(100, 1)),
          file("d/b", fixture::pseudo_random(300, 2)),
          special("d/link", 0120777, "a"),
          special("d/hard", 0100644, "d/a", true),
          special("d/fifo", 010640),
          file("d/empty", {}),
          file("big", fixture::pseudo_random(3000, 3)),
          file("tail", fixture::text_like(500, 4))};
}

// The same nodes as ordinary entries, one per file.
std::vector<fixture::Entry> one_per_file(const std::vector<SolidNode>& nodes) {
  std::vector<fixture::Entry> entries;
  for (const SolidNode& n : nodes) {
    fixture::Entry e;
    e.name = n.name;
    e.mode = n.mode;
    e.mtime = n.mtime;
    e.compression = 6;
    e.data = n.target.empty() ? n.data : text(n.target);
    if (n.hardlink) e.extra_flags = 1u << 16;
    entries.push_back(e);
  }
  return entries;
}

class KestoSolid : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    archive_ = dir_ + "/a.kesto";
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  void write(const std::vector<fixture::Entry>& entries) {
    built_ = fixture::build_archive(entries);
    entries_ = entries;
    fixture::write_file(archive_, built_.bytes);
  }
  void write_solid(const std::vector<SolidNode>& nodes, fixture::SolidLayout layout = {}) {
    write(fixture::solid_entries(nodes, layout));
  }
  // Makes block N unrecoverable: its stored bytes carry no code to correct them.
  void break_block(uint64_t n) {
    const int at = fixture::solid_block_at(entries_, n);
    ASSERT_GE(at, 0);
    fixture::flip_bit(built_.bytes, built_.entries[at], built_.entries[at].stored_size / 2);
    fixture::write_file(archive_, built_.bytes);
  }
  RunResult kesto(std::vector<std::string> args) {
    args.insert(args.begin(), KESTO_EXE);
    fixture::RunOptions options;
    options.cwd = dir_;
    return fixture::run_program(args, options);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_, archive_;
  fixture::Built built_;
  std::vector<fixture::Entry> entries_;
};

TEST_F(KestoSolid, ListingIsTheListingOfTheSameFilesOnePerEntry) {
  write(one_per_file(tree()));
  const RunResult legacy = kesto({"-t", archive_});
  ASSERT_EQ(legacy.status, 0) << legacy.err;
  write_solid(tree());
  const RunResult solid = kesto({"-t", archive_});
  EXPECT_EQ(solid.status, 0) << solid.err;
  EXPECT_EQ(solid.out, legacy.out);
  EXPECT_EQ(solid.err, "");
}

TEST_F(KestoSolid, ListingSelectsByNameAndDate) {
  std::vector<SolidNode> nodes = tree();
  nodes[2].mtime = 1800000000;  // d/b
  write_solid(nodes);
  const RunResult r = kesto({"-t", archive_, "--newer", "2025-01-01", "d", "nothing"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find(" d/b\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.err, "kesto: nothing: Not found in archive\n");
}

TEST_F(KestoSolid, TestPassesASoundArchive) {
  write_solid(tree());
  const RunResult r = kesto({"-T", archive_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("entries: "), std::string::npos) << r.out;
}

struct LossCase {
  const char* name;
  uint64_t block;
  const char* lines;  // what -T tells on standard error after the block's own line
};

class KestoSolidLoss : public KestoSolid, public testing::WithParamInterface<LossCase> {};

TEST_P(KestoSolidLoss, TestNamesExactlyTheFilesOfTheLostBlock) {
  write_solid(tree());
  break_block(GetParam().block);
  const RunResult r = kesto({"-T", archive_});
  EXPECT_EQ(r.status, 3);
  const std::string block = "kesto: ./kesto-block-" + std::to_string(GetParam().block) +
                            ": cannot be recovered\n";
  // The decoder's own line on the damage comes first.
  EXPECT_TRUE(r.err.ends_with(block + GetParam().lines)) << r.err;
  EXPECT_EQ(r.err.find(block), r.err.rfind("\n", r.err.find(block) - 1) + 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KestoSolidLoss,
    testing::Values(LossCase{"PackedGroup", 1,
                             "kesto: d/a: cannot be recovered\n"
                             "kesto: d/b: cannot be recovered\n"},
                    LossCase{"MiddlePiece", 3, "kesto: big: bytes 1024..2048 cannot be recovered\n"},
                    LossCase{"LastPiece", 4, "kesto: big: bytes 2048..3000 cannot be recovered\n"},
                    LossCase{"Alone", 5, "kesto: tail: cannot be recovered\n"}),
    [](const testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

}  // namespace
