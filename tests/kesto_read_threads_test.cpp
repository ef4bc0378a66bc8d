// The reading modes on several threads: every line, every status and every
// extracted byte is the same for any -j, for intact and damaged archives,
// from files and from pipes; and an entry far larger than the address space
// is tested and extracted in bounded memory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "archive/checksum.h"
#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::text;
using fixture::node;
using fixture::RunResult;

class KestoReadThreads : public testing::Test {
 protected:
  void SetUp() override { dir_ = fixture::make_temp_dir(); }
  void TearDown() override { fixture::remove_tree(dir_); }
  RunResult shell(const std::string& command) {
    fixture::RunOptions options;
    options.cwd = dir_;
    return fixture::run_program({"bash", "-c", "K=\"$0\"; " + command, KESTO_EXE}, options);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string dir_;
};

// Everything below root by relative path: kind, mode, size and content.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    if (lstat(item.path().c_str(), &st) != 0) continue;
    std::string value = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec);
    if (S_ISREG(st.st_mode)) {
      const Bytes data = fixture::read_file(item.path());
      value += " " + std::string(data.begin(), data.end());
    }
    out[std::filesystem::relative(item.path(), root).string()] = value;
  }
  return out;
}

// Many entries of every kind, some corrected in memory, one beyond repair,
// one inconsistent and one larger than a job's memory: the same output for
// -j 1, 2 and 8, from the file and from a pipe.
TEST_F(KestoReadThreads, EveryThreadCountGivesTheSameOutput) {
  std::vector<fixture::Entry> entries = {node("d/", {}, 040755)};
  for (int i = 0; i < 40; ++i) {
    fixture::Entry e = node("d/f" + std::to_string(i), fixture::text_like(100 + i * 997, i));
    e.compression = i % 3 == 0 ? 0 : 6;
    e.poly_id = i % 2 == 0 ? 0x0050 : 0;
    entries.push_back(e);
  }
  fixture::Entry big = node("d/big", fixture::pseudo_random(9 << 20, 1));
  big.poly_id = 0x0050;
  entries.push_back(big);
  entries.push_back(node("d/link", text("f1"), 0120777));
  entries.push_back(node("e/", text("data"), 040700));
  fixture::Entry hard = node("d/hard", text("d/f2"));
  hard.extra_flags = 1u << 16;
  entries.push_back(hard);
  fixture::Built built = fixture::build_archive(entries);
  for (int i : {3, 7, 13, 41}) fixture::flip_per_codeword(built.bytes, built.entries[i], 2);
  fixture::flip_bit(built.bytes, built.entries[6], 7);  // no BCH layer: beyond repair
  fixture::write_file(path("a.kesto"), built.bytes);

  for (const std::string& mode : std::vector<std::string>{"-T", "-x"}) {
    SCOPED_TRACE(mode);
    RunResult first;
    std::map<std::string, std::string> first_tree;
    for (const std::string& run :
         std::vector<std::string>{"-j 1 a.kesto", "-j 2 a.kesto", "-j 8 a.kesto", "-j 8 -"}) {
      SCOPED_TRACE(run);
      fixture::remove_tree(path("out"));
      ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
      const std::string tail = mode == "-x" ? " -C out" : "";
      RunResult r = shell("\"$K\" " + mode + " " + run + tail + " < a.kesto");
      for (std::string* text : {&r.out, &r.err})
        for (size_t at; (at = text->find(" - ")) != std::string::npos || (at = text->find(" -:")) != std::string::npos;)
          text->replace(at, 2, " a.kesto");
      if (run == "-j 1 a.kesto") {
        first = r;
        first_tree = tree(path("out"));
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find("kesto: d/f5: cannot be recovered"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("kesto: e/: inconsistent entry: a directory carrying data"),
                  std::string::npos) << r.err;
        continue;
      }
      EXPECT_EQ(r.status, first.status);
      EXPECT_EQ(r.out, first.out);
      EXPECT_EQ(r.err, first.err);
      EXPECT_EQ(tree(path("out")), first_tree);
    }
    if (mode == "-x") {
      EXPECT_EQ(fixture::read_file(path("out/d/big")), big.data);
      EXPECT_EQ(fixture::names_with_prefix(path("out"), ".kesto-tmp-"), std::vector<std::string>{});
    }
  }
}

// An archive whose one entry holds 1 GiB (stored as is, a hole in the
// archive file): -T and -x read it through within a 256 MiB address space.
TEST_F(KestoReadThreads, GiBEntryInASmallAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer's shadow memory";
#else
  constexpr uint64_t size = uint64_t{1} << 30;
  const std::vector<uint8_t> zeros(1 << 20, 0);
  Sha256Context sha;
  sha256_init(&sha);
  for (uint64_t at = 0; at < size; at += zeros.size()) sha256_update(&sha, zeros.data(), zeros.size());
  uint8_t digest[32];
  sha256_final(&sha, digest);
  // The CRC-16 of the zeros (0x1021, initial 0xffff, not reflected): each
  // zero byte multiplies the register by x^8 modulo the polynomial, so the
  // result is 0xffff * x^(8 * size), by square-and-multiply.
  auto mulmod = [](uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int i = 15; i >= 0; --i) {
      r <<= 1;
      if (r & 0x10000) r ^= 0x11021;
      if ((b >> i) & 1) r ^= a;
    }
    return r;
  };
  uint32_t power = 1, base = 2;  // x^0, x
  for (uint64_t e = 8 * size; e != 0; e >>= 1, base = mulmod(base, base))
    if (e & 1) power = mulmod(power, base);
  const uint16_t crc = static_cast<uint16_t>(mulmod(0xffff, power));
  Bytes head = {'K', 'S', 'T', 'O', 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes header = fixture::entry_header("zeros", 0, size, size, size, digest, 0100644, 0, crc);
  head.insert(head.end(), header.begin(), header.end());
  head.insert(head.end(), {'z', 'e', 'r', 'o', 's'});
  fixture::write_file(path("a.kesto"), head);
  ASSERT_EQ(truncate(path("a.kesto").c_str(), static_cast<off_t>(head.size() + size + 2)), 0);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);

  RunResult r = shell("ulimit -v 262144 && \"$K\" -T -j 2 a.kesto");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kesto: a.kesto: 1 entry: 1 intact, 0 corrected in memory, 0 rebuilt from the "
                   "record in memory, 0 recovered by candidate repair, 0 unrecoverable; 0 bit error(s) corrected\n");
  r = shell("ulimit -v 262144 && \"$K\" -x -j 2 a.kesto -C out");
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(path("out/zeros").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
#endif
}

}  // namespace
