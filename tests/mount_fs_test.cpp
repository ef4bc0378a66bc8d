// The daemon's operations in process, without FUSE: the tree built from
// entry names, reads of cached and streamed entries at any offset, the chunk
// proof of streamed entries, the LRU order of the cache and concurrent reads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mount/fs.h"
#include "support/fixture.h"

using fixture::Bytes;

namespace {

constexpr uint16_t SMALL_CODE = 0x000b;  // m=10, t=8
constexpr uint16_t LARGE_CODE = 0x0050;  // m=22, t=8

fixture::Entry entry(const std::string& name, Bytes data = {}, int compression = 0,
                     uint16_t poly = 0, uint32_t mode = 0100644) {
  fixture::Entry e;
  e.name = name;
  e.data = std::move(data);
  e.compression = compression;
  e.poly_id = poly;
  e.mode = mode;
  return e;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class MountFsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    path_ = dir_ + "/a.kesto";
  }
  void TearDown() override {
    fs_close(&fs_);
    fixture::remove_tree(dir_);
  }
  fixture::Built open_fs(std::vector<fixture::Entry> entries, uint64_t cache_bytes,
                         const std::function<void(std::vector<fixture::Entry>*)>& adjust = {}) {
    if (adjust) adjust(&entries);
    fixture::Built built = fixture::build_archive(entries);
    fixture::write_file(path_, built.bytes);
    EXPECT_EQ(fs_open(&fs_, path_.c_str(), cache_bytes), 0);
    return built;
  }
  std::set<std::string> children(const char* path) {
    std::set<std::string> names;
    EXPECT_EQ(fs_readdir(&fs_, path, 0, [&](const char* name, const struct stat*, uint64_t) {
                names.insert(name);
                return false;
              }),
              0);
    return names;
  }
  uint32_t mode_of(const char* path) {
    struct stat st;
    return fs_getattr(&fs_, path, &st) == 0 ? st.st_mode : 0;
  }
  // The whole file through open and read, in reads of `step` bytes.
  int read_all(const char* path, Bytes* out, size_t step = 65536) {
    MountHandle* h = nullptr;
    const int r = fs_open_file(&fs_, path, O_RDONLY, &h);
    if (r != 0) return r;
    out->clear();
    std::vector<char> buf(step);
    for (off_t at = 0;;) {
      const int got = fs_read(&fs_, h, buf.data(), buf.size(), at);
      if (got < 0) {
        fs_release(&fs_, h);
        return got;
      }
      if (got == 0) break;
      out->insert(out->end(), buf.begin(), buf.begin() + got);
      at += got;
    }
    fs_release(&fs_, h);
    return 0;
  }

  std::string dir_, path_;
  MountFs fs_;
};

TEST_F(MountFsTest, TreeFromNames) {
  open_fs({entry("a/b/c", text("abc")),
           entry("./x//y/./z", text("z")),
           entry("f", text("first")),
           entry("f", text("second, longer")),  // a later entry replaces an earlier one
           entry("p", text("file")),
           entry("p/q", text("q")),             // p is now a directory
           entry("d/", {}, 0, 0, 040711),
           entry("d", text("not a dir")),        // a directory stays one
           entry("badlink", {}, 0, 0, 0120777),  // a link without a target is left out
           entry("hard", text("missing"))},  // a hard link naming no file is left out
          1 << 20, [](std::vector<fixture::Entry>* e) { e->back().extra_flags = 1u << 16; });
  EXPECT_EQ(children("/"), (std::set<std::string>{".", "..", "a", "x", "f", "p", "d"}));
  EXPECT_EQ(children("/a/b"), (std::set<std::string>{".", "..", "c"}));
  EXPECT_EQ(mode_of("/a"), 040755u);
  EXPECT_EQ(mode_of("/a/b/c"), 0100644u);
  EXPECT_EQ(mode_of("/x/y/z"), 0100644u);
  EXPECT_EQ(mode_of("/p"), 040755u);
  EXPECT_EQ(mode_of("/d"), 040711u);
  EXPECT_EQ(mode_of("/nothing"), 0u);
  Bytes got;
  ASSERT_EQ(read_all("/f", &got), 0);
  EXPECT_TRUE(got == text("second, longer"));
  EXPECT_EQ(read_all("/d", &got), -EISDIR);
  EXPECT_EQ(read_all("/a/b/c/d", &got), -ENOENT);
  EXPECT_EQ(fs_readdir(&fs_, "/f", 0, [](const char*, const struct stat*, uint64_t) { return false; }),
            -ENOTDIR);
  MountHandle* h = nullptr;
  EXPECT_EQ(fs_open_file(&fs_, "/f", O_RDWR, &h), -EROFS);
}

// Reads at offsets that go forward, backward and across chunk and codeword
// boundaries give the data's bytes, whether the entry is cached or streamed.
struct ReadCase {
  const char* label;
  int compression;
  uint16_t poly;
  uint64_t cache_bytes;
};
class MountReads : public MountFsTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(MountReads, AnyOffsetGivesTheDataBytes) {
  const ReadCase& c = GetParam();
  // Text that compresses, with every byte value in it.
  Bytes data = fixture::text_like((3 << 20) + 12345, 11);
  for (size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<uint8_t>(i / 97);
  open_fs({entry("e", data, c.compression, c.poly)}, c.cache_bytes);
  MountHandle* h = nullptr;
  ASSERT_EQ(fs_open_file(&fs_, "/e", O_RDONLY, &h), 0);
  const std::vector<std::pair<uint64_t, size_t>> reads = {
      {0, 4096},           {(1 << 20) - 100, 300}, {3 << 20, 1 << 20}, {5000, 131072},
      {(2 << 20) + 7, 1},  {data.size() - 1, 10},  {data.size(), 10},  {0, data.size() + 5},
      {(1 << 20) * 2, 1 << 20}, {17, (2 << 20) + 3}};
  Bytes buf;
  for (const auto& [offset, size] : reads) {
    buf.assign(size, 0);
    const int got = fs_read(&fs_, h, reinterpret_cast<char*>(buf.data()), size, static_cast<off_t>(offset));
    const size_t want = offset >= data.size() ? 0 : std::min<size_t>(size, data.size() - offset);
    ASSERT_EQ(got, static_cast<int>(want)) << offset;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got, data.begin() + static_cast<std::ptrdiff_t>(offset)))
        << "offset " << offset << " size " << size;
  }
  fs_release(&fs_, h);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountReads,
    testing::Values(ReadCase{"CachedCompressed", 6, SMALL_CODE, 8 << 20},
                    ReadCase{"StreamedStoredWithCode", 0, LARGE_CODE, 1 << 20},
                    ReadCase{"StreamedStoredSmallCode", 0, SMALL_CODE, 1 << 20},
                    ReadCase{"StreamedStoredPlain", 0, 0, 1 << 20},
                    ReadCase{"StreamedCompressedWithCode", 6, LARGE_CODE, 1 << 20},
                    ReadCase{"StreamedCompressedPlain", 6, 0, 0}),
    [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.label); });

// A streamed entry is served chunk by chunk against the digests of its
// verification pass: a chunk whose stored bytes changed after the pass gives
// EIO, the other chunks still read.
TEST_F(MountFsTest, StreamedChunkThatNoLongerMatchesItsProofGivesEio) {
  const Bytes data = fixture::pseudo_random(3 << 20, 12);
  const fixture::Built built = open_fs({entry("e", data)}, 1 << 20);
  MountHandle* h = nullptr;
  ASSERT_EQ(fs_open_file(&fs_, "/e", O_RDONLY, &h), 0);
  const int fd = open(path_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const uint8_t changed = static_cast<uint8_t>(data[(2 << 20) + 5] ^ 1);
  ASSERT_EQ(pwrite(fd, &changed, 1, static_cast<off_t>(built.entries[0].stored_offset + (2 << 20) + 5)), 1);
  close(fd);
  Bytes buf(4096);
  char* into = reinterpret_cast<char*>(buf.data());
  EXPECT_EQ(fs_read(&fs_, h, into, buf.size(), 2 << 20), -EIO);
  ASSERT_EQ(fs_read(&fs_, h, into, buf.size(), 1 << 20), 4096);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + (1 << 20)));
  fs_release(&fs_, h);
}

// Least recently used entries leave the cache first.
TEST_F(MountFsTest, CacheEvictsTheLeastRecentlyUsed) {
  const uint64_t size = 400 << 10;
  open_fs({entry("a", fixture::pseudo_random(size, 1)), entry("b", fixture::pseudo_random(size, 2)),
           entry("c", fixture::pseudo_random(size, 3))},
          1 << 20);
  Bytes got;
  for (const char* p : {"/a", "/b", "/c", "/b"}) ASSERT_EQ(read_all(p, &got), 0);
  EXPECT_EQ(fs_.cache.decodes, 3u);  // c pushed a out
  ASSERT_EQ(read_all("/a", &got), 0);
  EXPECT_EQ(fs_.cache.decodes, 4u);  // a pushed c out: b was used after it
  ASSERT_EQ(read_all("/b", &got), 0);
  EXPECT_EQ(fs_.cache.decodes, 4u);
  ASSERT_EQ(read_all("/c", &got), 0);
  EXPECT_EQ(fs_.cache.decodes, 5u);
  EXPECT_LE(fs_.cache.held, uint64_t{1} << 20);
}

// Readers on many threads at once: one decode of a cached entry, and every
// reader of either kind gets the data's bytes.
TEST_F(MountFsTest, ParallelReadersDecodeACachedEntryOnce) {
  const Bytes small = fixture::text_like(600 << 10, 21);
  const Bytes large = fixture::text_like((2 << 20) + 999, 22);
  open_fs({entry("small", small, 6, SMALL_CODE), entry("large", large, 6, LARGE_CODE)}, 1 << 20);
  fs_start_readahead(&fs_, 3);
  std::vector<std::thread> threads;
  std::vector<int> ok(16, 0);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      Bytes got;
      const bool big = i % 2 == 1;
      ok[i] = read_all(big ? "/large" : "/small", &got, 4096 + 1000 * i) == 0 && got == (big ? large : small);
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(ok[i]) << "reader " << i;
  EXPECT_EQ(fs_.cache.decodes, 1u);
}

// Opening a file has the read-ahead threads decode the entries after it, in
// archive order and within half the cache; a reader that then opens them
// finds them proven and cached.
TEST_F(MountFsTest, ReadaheadThreadsDecodeTheEntriesThatFollow) {
  std::vector<fixture::Entry> entries;
  for (int i = 0; i < 6; ++i)
    entries.push_back(entry("f" + std::to_string(i), fixture::text_like(100 << 10, 40 + i), 6, SMALL_CODE));
  open_fs(entries, 1 << 20);  // half the cache ahead: 5 entries of 100 KiB
  fs_start_readahead(&fs_, 2);
  Bytes got;
  ASSERT_EQ(read_all("/f0", &got), 0);
  for (int i = 0; i < 500 && fs_.cache.decodes < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fs_.cache.decodes, 6u);
  for (int i = 1; i < 6; ++i) {
    ASSERT_EQ(read_all(("/f" + std::to_string(i)).c_str(), &got), 0);
    EXPECT_TRUE(got == entries[i].data) << i;
  }
  EXPECT_EQ(fs_.cache.decodes, 6u) << "an entry read ahead was decoded again";
}

}  // namespace
