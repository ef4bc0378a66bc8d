// kesto -c in the solid layout and in the one-entry-per-file layout with
// catalogs, checked on the archive itself: the entries are parsed by the
// fixture's own reader, blocks and catalogs decoded with the library, and
// every record's data put together from its blocks and compared with the
// file it came from.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "archive/catalog.h"
#include "archive/checksum.h"
#include "archive/entry_codec.h"
#include "archive/format.h"
#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::text;
using fixture::RunResult;

constexpr uint64_t KiB = 1024;

// One entry of an archive, with its header parsed by the library and its
// data decoded.
struct Decoded {
  std::string name;
  uint32_t mode = 0, flags = 0;
  int64_t mtime = 0;
  Bytes data;
};

std::vector<Decoded> decode_all(const Bytes& archive) {
  fixture::RawArchive raw;
  std::string why;
  EXPECT_TRUE(fixture::parse_archive(archive, &raw, &why)) << why;
  std::vector<Decoded> out;
  for (const fixture::RawEntry& e : raw.entries) {
    if (e.name == "./kesto-recovery-record") continue;
    Bytes head = e.header;
    head.insert(head.end(), e.name.begin(), e.name.end());
    FILE* f = fmemopen(head.data(), head.size(), "rb");
    EntryInfo info{};
    EXPECT_EQ(read_entry_header(f, &info), 0) << e.name;
    std::fclose(f);
    uint8_t* data = nullptr;
    uint64_t size = 0;
    int32_t corrected = 0;
    EXPECT_EQ(decode_entry_info(&info, e.stored.data(), &data, &size, &corrected), 0) << e.name;
    Decoded d;
    d.name = e.name;
    d.mode = info.mode;
    d.flags = info.flags;
    d.mtime = info.mtime;
    if (data != nullptr) d.data.assign(data, data + size);
    std::free(data);
    std::free(info.name);
    out.push_back(std::move(d));
  }
  return out;
}

// A solid archive read back by its layout: the blocks by number, the
// records with the blocks of their catalog's span, and every rule the
// writer keeps.
struct Solid {
  std::map<uint64_t, Bytes> blocks;
  std::vector<CatalogRecord> records;
  std::vector<std::vector<uint64_t>> spans;  // per catalog: the blocks between it and the one before
  std::vector<size_t> catalog_of;            // per record: its catalog
  std::vector<std::string> plain;            // names of ordinary entries
};

Solid read_solid(const Bytes& archive) {
  Solid s;
  std::vector<uint64_t> span;
  uint64_t expected_block = 1;
  for (const Decoded& d : decode_all(archive)) {
    EntryInfo info{};
    info.name = const_cast<char*>(d.name.c_str());
    uint64_t n = 0;
    if (catalog_entry_is_block(&info, &n)) {
      EXPECT_GE(n, expected_block) << "blocks are numbered in increasing order from 1";
      expected_block = n + 1;
      EXPECT_EQ(d.mode, 0100600u) << d.name;
      s.blocks[n] = d.data;
      span.push_back(n);
    } else if (catalog_entry_is_catalog(&info)) {
      EXPECT_EQ(d.mode, 0100600u);
      std::vector<CatalogRecord> records;
      std::string why;
      EXPECT_EQ(catalog_decode(d.data.data(), d.data.size(), &records, &why), 0) << why;
      for (CatalogRecord& r : records) {
        s.records.push_back(std::move(r));
        s.catalog_of.push_back(s.spans.size());
      }
      s.spans.push_back(span);
      span.clear();
    } else {
      s.plain.push_back(d.name);
    }
  }
  EXPECT_TRUE(span.empty()) << "blocks after the last catalog";
  return s;
}

// The data of a record in blocks, from its first block on.
Bytes record_data(const Solid& s, const CatalogRecord& r) {
  Bytes out;
  uint64_t block = r.block, offset = r.offset;
  while (out.size() < r.size) {
    const auto it = s.blocks.find(block);
    if (it == s.blocks.end() || offset > it->second.size()) break;
    const uint64_t take = std::min<uint64_t>(r.size - out.size(), it->second.size() - offset);
    out.insert(out.end(), it->second.begin() + static_cast<std::ptrdiff_t>(offset),
               it->second.begin() + static_cast<std::ptrdiff_t>(offset + take));
    ++block;
    offset = 0;
  }
  return out;
}

// What a tree holds, node by node: type, permission bits, mtime to the
// nanosecond (not of links), and the data or the link target.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      v += std::filesystem::read_symlink(e.path()).string();
    } else {
      v += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
      if (S_ISREG(st.st_mode)) {
        const Bytes data = fixture::read_file(p);
        v += std::to_string(st.st_nlink) + " " + std::string(data.begin(), data.end());
      }
    }
    out[p.substr(root.size())] = v;
  }
  return out;
}

class KestoCreateSolid : public testing::Test {
 protected:
  void SetUp() override { dir_ = fixture::make_temp_dir(); }
  void TearDown() override { fixture::remove_tree(dir_); }

  RunResult kesto(std::vector<std::string> args) { return fixture::run_in(dir_, KESTO_EXE, std::move(args)); }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void file(const std::string& rel, const Bytes& data) { fixture::write_file_with_dirs(path(rel), data); }

  std::string dir_;
};

// Files just below, at and above the block size and several blocks long, a
// hard link whose first name lies inside a block, every other kind: each
// record's data, put together from its blocks, is the file's, and proves
// its SHA-256; a large file fills whole blocks from byte 0 of a new one; a
// group holds one block of small files or the pieces of one file; every
// record points only into the blocks of its catalog's span; the archive is
// the same at every thread count; -x gives the tree back, also after
// kesto_heal scrubbed it and re-encoded it at another level.
TEST_F(KestoCreateSolid, LayoutAroundTheBlockSizeSameForAllThreads) {
  const uint64_t sizes[] = {64 * KiB, 100 * KiB};
  for (const uint64_t block : sizes) {
    SCOPED_TRACE("block " + std::to_string(block));
    fixture::remove_tree(path("t"));
    std::map<std::string, Bytes> files = {
        {"t/a/empty", {}},
        {"t/a/one", text("1")},
        {"t/a/below", fixture::text_like(block - 1, 1)},
        {"t/a/tiny", text("tiny")},
        {"t/b/at", fixture::text_like(block, 2)},
        {"t/b/above", fixture::pseudo_random(block + 1, 3)},
        {"t/c/long", fixture::text_like(3 * block + 5, 4)},
        {"t/c/small", text("after the long file")},
        // A group that does not compress: its block is stored, its files read again.
        {"t/d/r1", fixture::pseudo_random(block / 3, 5)},
        {"t/d/r2", fixture::pseudo_random(block / 3, 6)},
    };
    for (const auto& [name, data] : files) file(name, data);
    ASSERT_EQ(link(path("t/a/one").c_str(), path("t/z-hard").c_str()), 0);
    ASSERT_EQ(link(path("t/d/r2").c_str(), path("t/d/r3").c_str()), 0);  // in the same group
    ASSERT_EQ(symlink("a/one", path("t/link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("t/fifo").c_str(), 0640), 0);

    const std::string b = std::to_string(block);
    Bytes first;
    for (const char* j : {"1", "3", "8"}) {
      const RunResult r = kesto({"-c", "a.kesto", "-B", b, "-j", j, "t"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const Bytes bytes = fixture::read_file(path("a.kesto"));
      if (first.empty()) first = bytes;
      EXPECT_TRUE(bytes == first) << "-j " << j << " gives another archive";
    }

    const Solid s = read_solid(first);
    EXPECT_TRUE(s.plain.empty());
    std::vector<std::string> names;
    for (const CatalogRecord& r : s.records) names.push_back(r.name);
    const std::vector<std::string> walk = {"t/",         "t/a/",       "t/a/below", "t/a/empty", "t/a/one",
                                           "t/a/tiny",   "t/b/",       "t/b/above", "t/b/at",    "t/c/",
                                           "t/c/long",   "t/c/small",  "t/d/",      "t/d/r1",    "t/d/r2",
                                           "t/d/r3",     "t/fifo",     "t/link",    "t/z-hard"};
    EXPECT_EQ(names, walk);
    for (size_t i = 0; i < s.records.size(); ++i) {
      const CatalogRecord& r = s.records[i];
      SCOPED_TRACE(r.name);
      EXPECT_TRUE(r.described);
      const auto it = files.find(r.name);
      if (it != files.end()) {
        EXPECT_EQ(r.mode & 0170000, 0100000u);
        EXPECT_EQ(r.size, it->second.size());
        if (r.size == 0) {
          EXPECT_EQ(r.place, CATALOG_PLACE_NONE);
          continue;
        }
        ASSERT_EQ(r.place, CATALOG_PLACE_BLOCK);
        EXPECT_TRUE(record_data(s, r) == it->second);
        uint8_t digest[32];
        sha256_buffer(it->second.data(), it->second.size(), digest);
        EXPECT_EQ(std::memcmp(digest, r.sha256, 32), 0);
        const std::vector<uint64_t>& span = s.spans[s.catalog_of[i]];
        const uint64_t last = r.block + (r.offset + r.size - 1) / block;
        EXPECT_NE(std::find(span.begin(), span.end(), r.block), span.end());
        EXPECT_NE(std::find(span.begin(), span.end(), last), span.end());
        if (r.size > block) {
          // Pieces: a span of its own, every block but the last exactly full.
          EXPECT_EQ(r.offset, 0u);
          EXPECT_EQ(span.size(), (r.size + block - 1) / block);
          for (uint64_t n = r.block; n < last; ++n) EXPECT_EQ(s.blocks.at(n).size(), block);
        } else {
          EXPECT_EQ(span.size(), 1u) << "one block of small files";
          EXPECT_LE(s.blocks.at(r.block).size(), block);
        }
      } else if (r.name == "t/z-hard" || r.name == "t/d/r3") {
        EXPECT_TRUE(r.hardlink);
        EXPECT_EQ(r.target, r.name == "t/z-hard" ? "t/a/one" : "t/d/r2");
        EXPECT_EQ(r.place, CATALOG_PLACE_NONE);
      } else if (r.name == "t/link") {
        EXPECT_EQ(r.mode & 0170000, 0120000u);
        EXPECT_EQ(r.target, "a/one");
      } else if (r.name == "t/fifo") {
        EXPECT_EQ(r.mode & 07777, 0640u);
        EXPECT_EQ(r.mode & 0170000, 0010000u);
      } else {
        EXPECT_EQ(r.mode & 0170000, 0040000u);
      }
    }

    // Through the readers: -x gives the tree back; kesto_heal finds nothing to
    // heal, and after it re-encodes every entry at another level -T and -x
    // still give the same tree.
    const auto before = snapshot(path("t"));
    for (const char* step : {"as written", "scrubbed", "re-encoded"}) {
      SCOPED_TRACE(step);
      if (step[0] == 's') {
        const RunResult h = fixture::run_program({KESTO_HEAL_EXE, path("a.kesto")});
        EXPECT_EQ(h.status, 0) << h.err;
        EXPECT_NE(h.out.find(" 0 healed, "), std::string::npos) << h.out;
        EXPECT_TRUE(fixture::read_file(path("a.kesto")) == first);
      } else if (step[0] == 'r') {
        const RunResult h = fixture::run_program({KESTO_HEAL_EXE, path("a.kesto"), "-e", "6"});
        EXPECT_EQ(h.status, 0) << h.err;
        EXPECT_FALSE(fixture::read_file(path("a.kesto")) == first);
      }
      const RunResult t = kesto({"-T", "a.kesto"});
      EXPECT_EQ(t.status, 0) << t.out << t.err;
      fixture::remove_tree(path("out"));
      ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
      const RunResult x = kesto({"-x", "a.kesto", "-C", "out"});
      EXPECT_EQ(x.status, 0) << x.err;
      EXPECT_EQ(snapshot(path("out/t")), before);
    }
  }
}

// The one-entry-per-file layout: each node is an ordinary entry holding
// the file's bytes (a link its target), and each job's entries are followed
// by a catalog whose records name exactly them, with their data in the entry.
TEST_F(KestoCreateSolid, OneEntryPerFileWithCatalogs) {
  std::map<std::string, Bytes> data;
  for (int i = 0; i < 70; ++i) data["t/f" + std::to_string(100 + i)] = fixture::text_like(static_cast<size_t>(i) * 37, i);
  data["t/big"] = fixture::text_like(300 * KiB, 99);
  for (const auto& [name, bytes] : data) file(name, bytes);
  ASSERT_EQ(symlink("f100", path("t/l").c_str()), 0);
  data["t/l"] = text("f100");
  data["t/"] = {};
  for (const char* option : {"--no-solid", "-B0"}) {
    SCOPED_TRACE(option);
    const RunResult r = kesto({"-c", "a.kesto", option, "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> span, entries;
    size_t catalogs = 0;
    for (const Decoded& d : decode_all(fixture::read_file(path("a.kesto")))) {
      if (d.name != CATALOG_ENTRY_NAME) {
        EXPECT_TRUE(data.count(d.name) == 1 && d.data == data[d.name]) << d.name;
        span.push_back(d.name);
        entries.push_back(d.name);
        continue;
      }
      ++catalogs;
      std::vector<CatalogRecord> records;
      std::string why;
      ASSERT_EQ(catalog_decode(d.data.data(), d.data.size(), &records, &why), 0) << why;
      std::vector<std::string> named;
      for (const CatalogRecord& rec : records) {
        named.push_back(rec.name);
        EXPECT_EQ(rec.place, CATALOG_PLACE_ENTRY) << rec.name;
        EXPECT_EQ(rec.size, rec.name == "t/l" || rec.name == "t/" ? 0 : data[rec.name].size()) << rec.name;
      }
      EXPECT_EQ(named, span);
      span.clear();
    }
    EXPECT_EQ(entries.size(), data.size());
    EXPECT_TRUE(span.empty()) << "entries after the last catalog";
    EXPECT_GE(catalogs, 3u) << "a batch of 64 nodes, the large file alone, the rest";
  }
}

// What the walk reports keeps its place among the entries, and the run its
// status, in both layouts: a socket is skipped with its line, a hard link to
// it is no matter, and everything else is stored.
TEST_F(KestoCreateSolid, SkippedNodesAndMessages) {
  file("t/a", text("a"));
  file("t/z", text("z"));
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string where = path("t/s");
  ASSERT_LT(where.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, where.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(sock);
  const std::string expected =
      "kesto: t/s: socket, not stored; skipped\n"
      "kesto: a.kesto: 1 path(s) skipped; the archive holds everything else\n";
  for (const char* option : {"-B64KiB", "--no-solid"}) {
    const RunResult r = kesto({"-c", "a.kesto", option, "t"});
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_EQ(r.err, expected) << option;
  }
  const Solid s = read_solid(fixture::read_file(path("a.kesto")));
  std::vector<std::string> names;
  for (const CatalogRecord& r : s.records) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"t/", "t/a", "t/z"}));
}

// -B takes bytes with SI or binary suffixes within its bounds, 0 for one
// entry per file, and belongs to -c only.
TEST_F(KestoCreateSolid, BlockSizeOption) {
  file("f", fixture::text_like(300 * KiB, 5));
  struct Case {
    std::vector<std::string> args;
    int status;
    uint64_t block;  // of the first block, when the archive is solid
  };
  const Case cases[] = {
      {{"-B", "64KiB"}, 0, 64 * KiB},
      {{"-B", "65536"}, 0, 64 * KiB},
      {{"--block-size", "100k"}, 0, 100000},
      {{"--block-size=1M"}, 0, 300 * KiB},
      {{"-B256MiB"}, 0, 300 * KiB},
      {{"-B", "65535"}, 1, 0},
      {{"-B", "257MiB"}, 1, 0},
      {{"-B", "1G"}, 1, 0},
      {{"-B", "1T"}, 1, 0},
      {{"-B", "16mib"}, 1, 0},
      {{"-B", ""}, 1, 0},
      {{"-B", "-1"}, 1, 0},
      {{"-B", "99999999999999999999999"}, 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-c", "a.kesto"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("f");
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    std::filesystem::remove(path("a.kesto"));
    const RunResult r = kesto(args);
    EXPECT_EQ(r.status, c.status) << label << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("needs 0 or a size of 64KiB..256MiB"), std::string::npos) << label << r.err;
      EXPECT_FALSE(fixture::file_exists(path("a.kesto"))) << label;
      continue;
    }
    const Solid s = read_solid(fixture::read_file(path("a.kesto")));
    ASSERT_FALSE(s.blocks.empty()) << label;
    EXPECT_EQ(s.blocks.begin()->second.size(), c.block) << label;
  }
  const RunResult t = kesto({"-t", "a.kesto", "-B", "1M"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "kesto: -B cannot be used with -t\n");
}

}  // namespace
