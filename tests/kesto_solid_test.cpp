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
using fixture::text;
using fixture::RunResult;
using fixture::SolidNode;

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
  RunResult kesto(std::vector<std::string> args) { return fixture::run_in(dir_, KESTO_EXE, std::move(args)); }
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

// Every node of the tree as -x must have made it below `root`.
void expect_tree(const std::string& root, const std::vector<SolidNode>& nodes) {
  for (const SolidNode& n : nodes) {
    const std::string p = root + "/" + n.name;
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << n.name;
    EXPECT_EQ(st.st_mtime, n.mtime) << n.name;
    if (n.hardlink) {
      struct stat target;
      ASSERT_EQ(lstat((root + "/" + n.target).c_str(), &target), 0);
      EXPECT_EQ(st.st_ino, target.st_ino) << n.name;
    } else if (!n.target.empty()) {
      char buffer[256];
      const ssize_t len = readlink(p.c_str(), buffer, sizeof buffer);
      EXPECT_EQ(std::string(buffer, len > 0 ? len : 0), n.target);
    } else {
      EXPECT_EQ(st.st_mode, n.mode) << n.name;
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(fixture::read_file(p), n.data) << n.name;
      }
    }
  }
}

TEST_F(KestoSolid, ParallelExtractionIsTheSameTreeAtEveryThreadCount) {
  write_solid(tree());
  std::string first;
  for (const char* threads : {"1", "3", "8"}) {
    const std::string out = path(std::string("out") + threads);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const RunResult r = kesto({"-x", archive_, "-C", out, "-j", threads, "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_tree(out, tree());
    EXPECT_TRUE(fixture::names_with_prefix(out, ".kesto-tmp-").empty());
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first) << threads;
  }
}

// Listing and testing, with a lost block among sound ones so that both
// streams carry lines, print the same bytes whatever the thread count.
TEST_F(KestoSolid, ParallelTestAndListingAreTheSameAtEveryThreadCount) {
  write_solid(tree());
  break_block(3);
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"-t", "-v"}, {"-T"}, {"-T", "--json"}, {"-t", "--json"}}) {
    RunResult first;
    for (const char* threads : {"1", "3", "8"}) {
      std::vector<std::string> args = mode;
      args.insert(args.begin() + 1, archive_);
      args.insert(args.end(), {"-j", threads, "-q"});
      const RunResult r = kesto(args);
      EXPECT_EQ(r.status, mode[0] == "-T" ? 3 : 0) << mode[0] << " -j " << threads << ": " << r.err;
      if (threads == std::string("1")) {
        first = r;
        EXPECT_FALSE(r.out.empty()) << mode[0];
      }
      EXPECT_EQ(r.out, first.out) << mode[0] << " -j " << threads;
      EXPECT_EQ(r.err, first.err) << mode[0] << " -j " << threads;
    }
  }
}

// A damaged archive read on several threads: block 1 comes back whole but
// d/a in it is not what its record's SHA-256 says, and block 3 (a piece of
// big) is lost; d/b carries an xattr that -x refuses.  -T and -x print the
// same bytes at -j 1, 3 and 8, and -x leaves the same tree: d/b whole, d/a
// not extracted, big's good bytes in big.data.
TEST_F(KestoSolid, ParallelReadsOfADamagedArchiveAreTheSameAtEveryThreadCount) {
  std::vector<SolidNode> nodes = tree();
  nodes[2].xattrs = {{"unknown.kesto", "1"}};
  std::vector<fixture::Entry> entries = fixture::solid_entries(nodes, {});
  const int first_block = fixture::solid_block_at(entries, 1);
  ASSERT_GE(first_block, 0);
  entries[first_block].data[10] ^= 0x01;  // inside d/a; the block's own SHA-256 follows it
  write(entries);
  break_block(3);
  for (const char* mode : {"-T", "-x"}) {
    RunResult first;
    for (const char* threads : {"1", "3", "8"}) {
      const std::string out = path(std::string(mode + 1) + threads);
      ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
      std::vector<std::string> args = {mode, archive_, "-j", threads, "-q"};
      if (mode == std::string("-x")) args.insert(args.end(), {"-C", out});
      const RunResult r = kesto(args);
      EXPECT_EQ(r.status, 3) << mode << " -j " << threads << ": " << r.err;
      if (threads == std::string("1")) {
        first = r;
        EXPECT_NE(r.err.find("kesto: d/a: cannot be recovered"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("kesto: big: bytes 1024..2048 cannot be recovered\n"), std::string::npos) << r.err;
        // Only -x restores attributes, and tells of the one it refuses.
        EXPECT_EQ(r.err.find("kesto: d/b: ") != std::string::npos, mode == std::string("-x")) << r.err;
      }
      EXPECT_EQ(r.out, first.out) << mode << " -j " << threads;
      EXPECT_EQ(r.err, first.err) << mode << " -j " << threads;
      if (mode != std::string("-x")) continue;
      EXPECT_FALSE(fixture::file_exists(out + "/d/a"));
      EXPECT_EQ(fixture::read_file(out + "/d/b"), tree()[2].data);
      Bytes expected = tree()[7].data;
      std::fill(expected.begin() + 1024, expected.begin() + 2048, 0);
      EXPECT_EQ(fixture::read_file(out + "/big.data"), expected);
      EXPECT_TRUE(fixture::names_with_prefix(out, ".kesto-tmp-").empty());
    }
  }
}

TEST_F(KestoSolid, SelectorDecodesOnlyTheBlockItNeeds) {
  write_solid(tree());
  for (uint64_t n : {2, 3, 4, 5}) break_block(n);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  const RunResult r = kesto({"-x", archive_, "-C", path("out"), "d/b", "d/link"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fixture::read_file(path("out/d/b")), tree()[2].data);
  EXPECT_FALSE(fixture::file_exists(path("out/d/a")));
  EXPECT_FALSE(fixture::file_exists(path("out/big")));
}

TEST_F(KestoSolid, LostPieceLeavesTheGoodBytesInASideFile) {
  write_solid(tree());
  break_block(3);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  const RunResult r = kesto({"-x", archive_, "-C", path("out"), "-j", "3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.err.ends_with("kesto: ./kesto-block-3: cannot be recovered\n"
                              "kesto: big: bytes 1024..2048 cannot be recovered\n"
                              "kesto: big: its readable bytes extracted as big.data, the lost ones "
                              "zero-filled\n")) << r.err;
  EXPECT_FALSE(fixture::file_exists(path("out/big")));
  Bytes expected = tree()[7].data;
  std::fill(expected.begin() + 1024, expected.begin() + 2048, 0);
  EXPECT_EQ(fixture::read_file(path("out/big.data")), expected);
  // Everything else came out whole.
  std::vector<SolidNode> rest = tree();
  rest.erase(rest.begin() + 7);
  expect_tree(path("out"), rest);
}

TEST_F(KestoSolid, LostPackedBlockLosesExactlyItsFiles) {
  write_solid(tree());
  break_block(1);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  const RunResult r = kesto({"-x", archive_, "-C", path("out")});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.err.ends_with("kesto: ./kesto-block-1: cannot be recovered\n"
                              "kesto: d/a: cannot be recovered; not extracted\n"
                              "kesto: d/b: cannot be recovered; not extracted\n"
                              "kesto: d/hard: the hard link's target d/a was not extracted; not extracted\n"))
      << r.err;
  std::vector<SolidNode> rest = tree();
  rest.erase(rest.begin() + 1, rest.begin() + 3);  // d/a, d/b
  rest.erase(rest.begin() + 2);                    // d/hard
  expect_tree(path("out"), rest);
}

// A block whose header no longer verifies is a damaged span to the salvage
// scan: the files it held are named as lost all the same, the blocks after
// it still serve theirs.
TEST_F(KestoSolid, SalvageNamesTheFilesOfABlockLostInADamagedSpan) {
  write_solid(tree());
  const int at = fixture::solid_block_at(entries_, 3);
  ASSERT_GE(at, 0);
  built_.bytes[built_.entries[at].header_offset + 20] ^= 0x40;
  fixture::write_file(archive_, built_.bytes);
  const RunResult test = kesto({"-T", archive_});
  EXPECT_EQ(test.status, 3);
  EXPECT_NE(test.err.find("damaged bytes"), std::string::npos) << test.err;
  EXPECT_TRUE(test.err.ends_with("kesto: big: bytes 1024..2048 cannot be recovered\n")) << test.err;
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  const RunResult x = kesto({"-x", archive_, "-C", path("out"), "big", "tail"});
  EXPECT_EQ(x.status, 3);
  Bytes expected = tree()[7].data;
  std::fill(expected.begin() + 1024, expected.begin() + 2048, 0);
  EXPECT_EQ(fixture::read_file(path("out/big.data")), expected);
  EXPECT_EQ(fixture::read_file(path("out/tail")), tree()[8].data);
}

// A catalog that cannot be recovered: what it described is named as lost,
// block by block, and nothing of it is listed or extracted.
TEST_F(KestoSolid, LostCatalogNamesItsBlocks) {
  write_solid(tree());
  const int at = static_cast<int>(std::find_if(entries_.begin(), entries_.end(),
                                               [](const fixture::Entry& e) { return e.name == CATALOG_ENTRY_NAME; }) -
                                  entries_.begin());
  fixture::flip_bit(built_.bytes, built_.entries[at], built_.entries[at].stored_size / 2);
  fixture::write_file(archive_, built_.bytes);
  const std::string lost =
      "kesto: ./kesto-catalog: cannot be recovered; the files it describes are lost\n"
      "kesto: ./kesto-block-1: no catalog describes it; the files in it are lost\n";
  const RunResult list = kesto({"-t", archive_});
  EXPECT_EQ(list.status, 3);
  EXPECT_EQ(list.err, lost);
  EXPECT_EQ(list.out.find(" d/a\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" big\n"), std::string::npos) << list.out;
  const RunResult test = kesto({"-T", archive_});
  EXPECT_EQ(test.status, 3);
  EXPECT_TRUE(test.err.ends_with("kesto: ./kesto-catalog: cannot be recovered\n" + lost)) << test.err;
}

// Nanoseconds and extended attributes come from the record (getfattr is
// the oracle for the attribute).
TEST_F(KestoSolid, ExtractionRestoresWhatTheRecordAdds) {
  std::vector<SolidNode> nodes = tree();
  nodes[1].mtime_nsec = 123456789;                 // d/a, in a block
  nodes[1].xattrs = {{"user.kesto", "in a block"}};
  nodes[0].mtime_nsec = 5;                         // d/
  write_solid(nodes);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  const RunResult r = kesto({"-x", archive_, "-C", path("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(path("out/d/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  ASSERT_EQ(stat(path("out/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  // Where the file system takes user attributes at all (setfattr tells).
  fixture::write_file(path("probe"), {});
  if (fixture::run_program({"setfattr", "-n", "user.probe", "-v", "1", path("probe")}).status != 0)
    return;
  const RunResult attr = fixture::run_program({"getfattr", "--only-values", "-n", "user.kesto", path("out/d/a")});
  EXPECT_EQ(attr.status, 0) << attr.err;
  EXPECT_EQ(attr.out, "in a block");
}

// Files of two pieces each, many more than the descriptors the process may
// hold: the pieces in flight hold no descriptor of their file.
TEST_F(KestoSolid, ManyLargeFilesInFlightNeedNoDescriptorEach) {
  std::vector<SolidNode> nodes;
  for (int i = 0; i < 200; ++i)
    nodes.push_back(file("f" + std::to_string(i), fixture::pseudo_random(1500, static_cast<uint32_t>(i))));
  write_solid(nodes);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  fixture::RunOptions options;
  options.cwd = dir_;
  const RunResult r = fixture::run_program(
      {"sh", "-c", "ulimit -n 48 && exec '" + std::string(KESTO_EXE) + "' -x a.kesto -C out -q -j 4"},
      options);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_tree(path("out"), nodes);
}

struct PipeCase {
  const char* name;
  std::vector<std::string> args;  // after the mode and the archive
  const char* mode;
};

class KestoSolidPipe : public KestoSolid, public testing::WithParamInterface<PipeCase> {};

// Read from a pipe, a solid archive gives what it gives as a regular file,
// and leaves no copy behind.
TEST_P(KestoSolidPipe, GivesWhatTheFileGives) {
  write_solid(tree());
  std::vector<std::string> args{GetParam().mode, archive_};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  const RunResult file = kesto(args);
  fixture::remove_tree(path("out"));
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  std::string command = "cat '" + archive_ + "' | '" + KESTO_EXE + "' " + GetParam().mode + " -";
  for (const std::string& a : GetParam().args) command += " '" + a + "'";
  fixture::RunOptions options;
  options.cwd = dir_;
  options.env = {"TMPDIR=" + dir_};
  const RunResult pipe = fixture::run_program({"sh", "-c", command}, options);
  EXPECT_EQ(pipe.status, file.status) << pipe.err;
  // The lines name the archive as typed.
  auto as_pipe = [this](std::string text) {
    for (size_t at; (at = text.find(archive_)) != std::string::npos;) text.replace(at, archive_.size(), "-");
    return text;
  };
  EXPECT_EQ(pipe.out, as_pipe(file.out));
  EXPECT_EQ(pipe.err, as_pipe(file.err));
  if (std::string(GetParam().mode) == "-x") expect_tree(path("out"), tree());
  EXPECT_TRUE(fixture::names_with_prefix(path("out"), ".kesto-tmp-").empty());
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KestoSolidPipe,
    testing::Values(PipeCase{"List", {}, "-t"}, PipeCase{"Test", {}, "-T"},
                    PipeCase{"Extract", {"-C", "out", "-q"}, "-x"}),
    [](const testing::TestParamInfo<PipeCase>& info) { return std::string(info.param.name); });

// The tree one entry per file, then a catalog whose records add
// nanoseconds to the entries.
std::vector<fixture::Entry> one_per_file_described() {
  std::vector<fixture::Entry> entries = one_per_file(tree());
  std::vector<CatalogRecord> records;
  for (const fixture::Entry& e : entries) {
    CatalogRecord r;
    r.name = e.name;
    r.mode = e.mode;
    r.mtime = e.mtime;
    r.mtime_nsec = 777;
    r.place = CATALOG_PLACE_ENTRY;
    records.push_back(r);
  }
  fixture::Entry catalog;
  catalog.name = CATALOG_ENTRY_NAME;
  EXPECT_EQ(catalog_encode(records, &catalog.data), 0);
  catalog.compression = 6;
  entries.push_back(catalog);
  return entries;
}

TEST_F(KestoSolid, OnePerFileEntriesTakeWhatTheirRecordsAdd) {
  write(one_per_file_described());
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  const RunResult r = kesto({"-x", archive_, "-C", path("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_tree(path("out"), tree());
  struct stat st;
  for (const char* name : {"out/d/a", "out/d", "out/big"}) {
    ASSERT_EQ(stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 777) << name;
  }
}

// One entry per file with catalogs that add to them: a pipe reads the
// entries as always and never takes a catalog for a file.
TEST_F(KestoSolid, OnePerFileStreamHidesItsCatalogs) {
  write(one_per_file_described());
  fixture::RunOptions options;
  options.cwd = dir_;
  const RunResult r = fixture::run_program(
      {"sh", "-c", "cat a.kesto | '" + std::string(KESTO_EXE) + "' -t -"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("kesto-catalog"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(tree().size()));
}

}  // namespace
