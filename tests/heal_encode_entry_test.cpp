// Entries made by encode_entry are exactly what kesto_heal writes for the
// same entry and protection: archives built from encode_entry outputs are
// compared byte for byte with what the real tool makes of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/entry_codec.h"
#include "archive/format.h"
#include "bch/registry.h"
#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::pseudo_random;

// One entry as given to encode_entry: data and level are its input, while name, mode and mtime go
// into the entry header unchanged.
struct Source {
  std::string name;
  Bytes data;
  int level;
  uint32_t mode;
  int64_t mtime;
};

// Each round adds 64 bytes, the 63 of the line and a digit that cycles through 0 to 9. For n =
// 1200, 19 rounds give 1216 bytes, and the resize cuts the last 16. n = 0 gives an empty vector.
Bytes prose(size_t n) {
  const std::string line = "the healer strips the layer, proves the blob and re-encodes it\n";
  Bytes b;
  for (size_t i = 0; b.size() < n; ++i) {
    b.insert(b.end(), line.begin(), line.end());
    b.push_back(static_cast<uint8_t>('0' + i % 10));
  }
  b.resize(n);
  return b;
}

// Covers the edges of the format: no data at all, a single byte, level 0, a time before the epoch,
// a time beyond 32 bits and a setuid mode.
std::vector<Source> sources() {
  return {
      {"empty", {}, 6, 0100644, 0},
      {"docs/readme.txt", prose(30000), 6, 0100644, 1709164800},
      {"docs/noise.bin", pseudo_random(5000, 7), 9, 0100600, -3},
      {"bin/tool", prose(1200), 0, 0104755, 253402300799},
      {"one", {0x42}, 1, 0100444, 86399},
  };
}

// Writes an archive of the sources, every entry made by encode_entry with ecc.
void write_archive(const std::string& path, const std::vector<Source>& srcs, EccRequest ecc) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The header takes 16 bytes, so the first entry header starts at offset 16.
  ASSERT_EQ(write_archive_header(f, 0xA5C3u, 5), 16u);
  for (const Source& s : srcs) {
    uint8_t* stored = nullptr;
    uint64_t stored_size = 0, blob_size = 0;
    uint16_t poly_id = 0, crc16 = 0;
    int ecc_flag = 0, level = 0;
    EntryInfo info{};
    // The digest lands directly in info; the other results are copied into it below.
    ASSERT_EQ(encode_entry(s.data.data(), s.data.size(), s.level, ecc, &stored, &stored_size,
                           &blob_size, &poly_id, &ecc_flag, &level, info.sha256, &crc16),
              0)
        << s.name;
    // info only borrows the name, which s keeps alive past write_entry_header.
    info.name = const_cast<char*>(s.name.c_str());
    // Built from the level and ECC flag that encode_entry returned, not from what was requested,
    // so the header describes the bytes really stored.
    info.flags = entry_with_poly_id(static_cast<uint32_t>(level) | (ecc_flag ? ENTRY_FLAG_ECC : 0u),
                                    poly_id);
    info.data_size = s.data.size();
    info.stored_size = stored_size;
    info.blob_size = blob_size;
    info.mode = s.mode;
    info.mtime = s.mtime;
    info.crc16 = crc16;
    ASSERT_EQ(write_entry_header(f, &info), 0);
    // An entry may store nothing, and then stored need not point to anything that fwrite could
    // read.
    if (stored_size != 0) {
      ASSERT_EQ(std::fwrite(stored, 1, stored_size, f), stored_size);
    }
    std::free(stored);
  }
  const uint8_t end[2] = {0, 0};
  ASSERT_EQ(std::fwrite(end, 1, 2, f), 2u);
  // Buffered bytes may reach the file only here, so a failed write can first show up in this
  // result.
  ASSERT_EQ(std::fclose(f), 0);
}

using ToolResult = fixture::RunResult;

ToolResult run_heal(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KESTO_HEAL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  fixture::RunOptions options;
  options.argv0 = "kesto_heal";
  return fixture::run_program(argv, options);
}

class HealEncodeEntry : public testing::Test {
 protected:
  void SetUp() override { dir_ = fixture::make_temp_dir(); }
  void TearDown() override { fixture::remove_tree(dir_); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// Plain entries healed to a level, or to a pinned polynomial, come out as
// encode_entry makes them for that protection; and the layer removed again
// gives back the plain archive.
TEST_F(HealEncodeEntry, HealedArchiveEqualsEncodedArchive) {
  const std::vector<Source> srcs = sources();
  write_archive(path("plain.kesto"), srcs, {0, nullptr});
  const Bytes plain = fixture::read_file(path("plain.kesto"));

  // Pairs tool arguments with the request that must give the same bytes. The numbers differ
  // between the two: -e 4 matches 8, and -e 7 matches 32.
  struct Case {
    std::vector<std::string> args;
    EccRequest ecc;
  };
  const std::vector<Case> cases = {
      {{"-e", "1"}, {1, nullptr}},          {{"-e", "3"}, {4, nullptr}},
      {{"-e", "4"}, {8, nullptr}},          {{"-e", "7"}, {32, nullptr}},
      {{"poly=003a"}, {0, bch_poly_by_id(0x003a)}}, {{"poly=0x01"}, {0, bch_poly_by_id(0x0001)}},
      {{"poly=0x52"}, {0, bch_poly_by_id(0x0052)}},
  };
  for (const Case& c : cases) {
    const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    write_archive(path("expected.kesto"), srcs, c.ecc);
    std::vector<std::string> args{path("plain.kesto")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Output goes to a separate file because plain.kesto is written once and is the input of every
    // case.
    args.insert(args.end(), {"-o", path("healed.kesto")});
    const ToolResult r = run_heal(args);
    ASSERT_EQ(r.status, 0) << label << "\n" << r.err;
    EXPECT_TRUE(fixture::read_file(path("healed.kesto")) == fixture::read_file(path("expected.kesto"))) << label;

    // Strips the archive made by encode_entry, not the tool's own output, so this check doesn't
    // depend on the run above. It overwrites healed.kesto, so the first comparison has to come
    // before it.
    const ToolResult back = run_heal({path("expected.kesto"), "-e", "0", "-o", path("healed.kesto")});
    ASSERT_EQ(back.status, 0) << label << "\n" << back.err;
    EXPECT_TRUE(fixture::read_file(path("healed.kesto")) == plain) << label;
  }
}

// An archive of encode_entry entries, healed with the protection each entry
// already has, is left exactly as it was.
TEST_F(HealEncodeEntry, SameProtectionLeavesArchiveUnchanged) {
  const std::vector<Source> srcs = sources();
  const BchPoly* pinned = bch_poly_by_id(0x0020);
  // pinned is dereferenced below to build the argument.
  ASSERT_NE(pinned, nullptr);
  struct Case {
    EccRequest ecc;
    std::vector<std::string> args;
  };
  char id[16];
  // Gives "poly=0x0020", 11 characters and the terminator, which fits in id.
  std::snprintf(id, sizeof id, "poly=0x%04x", unsigned{pinned->id});  // "0020" alone is decimal
  // The last case passes no protection option, and the existing layer must still be kept.
  const std::vector<Case> cases = {
      {{0, pinned}, {id}},
      {{8, nullptr}, {"-e", "4"}},
      {{2, nullptr}, {"-e", "2"}},
      {{2, nullptr}, {}},
  };
  for (const Case& c : cases) {
    write_archive(path("expected.kesto"), srcs, c.ecc);
    std::vector<std::string> args{path("expected.kesto")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", path("healed.kesto")});
    const ToolResult r = run_heal(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Equal bytes alone would not prove this, since re-encoding an entry with the same protection
    // can reproduce them exactly.
    EXPECT_EQ(r.out.find(" -> "), std::string::npos) << "no entry is re-encoded: " << r.out;
    EXPECT_TRUE(fixture::read_file(path("healed.kesto")) == fixture::read_file(path("expected.kesto")));
  }
}

}  // namespace
