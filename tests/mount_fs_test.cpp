// The daemon's operations in process, without FUSE: the tree built from
// entry names, reads of cached and streamed entries at any offset, the chunk
// proof of streamed entries, the LRU order of the cache and concurrent reads.
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mount/fs.h"
#include "mount_helpers.h"
#include "support/fixture.h"

using fixture::Bytes;
using fixture::text;
using fixture::entry;

namespace {

constexpr uint16_t SMALL_CODE = 0x000b;  // m=10, t=8
constexpr uint16_t LARGE_CODE = 0x0050;  // m=22, t=8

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
  // A solid archive of nodes in blocks of block_size, opened with a cache of
  // cache_bytes; `damage` may change the built bytes first.
  mount_test::SolidLayout open_solid(const std::vector<mount_test::SolidNode>& nodes, uint64_t block_size,
                                     uint64_t cache_bytes,
                                     const std::function<void(fixture::Built*, const mount_test::SolidLayout&)>& damage = {}) {
    mount_test::SolidLayout layout = mount_test::solid_archive(nodes, block_size, 6, SMALL_CODE);
    fixture::Built built = fixture::build_archive(layout.entries);
    if (damage) damage(&built, layout);
    fixture::write_file(path_, built.bytes);
    EXPECT_EQ(fs_open(&fs_, path_.c_str(), cache_bytes), 0);
    return layout;
  }
  int read_at(const char* path, uint64_t offset, size_t size, Bytes* out) {
    MountHandle* h = nullptr;
    const int r = fs_open_file(&fs_, path, O_RDONLY, &h);
    if (r != 0) return r;
    out->assign(size, 0);
    const int got = fs_read(&fs_, h, reinterpret_cast<char*>(out->data()), size, static_cast<off_t>(offset));
    fs_release(&fs_, h);
    if (got >= 0) out->resize(static_cast<size_t>(got));
    return got < 0 ? got : 0;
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

// Entries whose data cannot be what their kind says are treated as -T and
// -x treat them, each with a log line: a link is never served with a
// truncated target, a directory and a FIFO are shown without their data.
// A file hidden by a later entry's directory is logged as the reverse case is.
TEST_F(MountFsTest, InconsistentAndHiddenEntriesAreLogged) {
  const Bytes nul_target{'/', 'e', 't', 'c', '/', 'p', 'a', 's', 's', 'w', 'd', 0, 't', 'a', 'i', 'l'};
  testing::internal::CaptureStderr();
  open_fs({entry("nul", nul_target, 0, 0, 0120777),
           entry("good", text("target"), 0, 0, 0120777),
           entry("fifo", text("x"), 0, 0, 010644),
           entry("dir/", text("xy"), 0, 0, 040755),
           entry("fa", text("file")),
           entry("fa/b", text("b")),
           entry("fb/", {}, 0, 0, 040755),
           entry("fb", text("file"))},
          1 << 20, [](std::vector<fixture::Entry>* e) {
            // The record with a bit of its name lost: its data tells it.
            e->insert(e->begin(), entry("./jesto-recovery-record", text("KSTOrrm1 and the rest"), 0, 0, 0170000));
            e->front().passthrough = true;
          });
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string a = "kesto_mount: " + path_ + ": ";
  EXPECT_EQ(log, a + "./jesto-recovery-record is the recovery record with a damaged header; not shown "
                     "(kesto -R mends it)\n" +
                     a + "nul is inconsistent: a symbolic link whose target holds a NUL byte; not shown\n" +
                     a + "fifo is inconsistent: a FIFO carrying data; shown without its data\n" +
                     a + "dir/ is inconsistent: a directory carrying data; shown without its data\n" +
                     a + "fa is hidden by the directory of the same path that fa/b needs; not shown\n" +
                     a + "fb names a directory; not shown\n");
  EXPECT_EQ(children("/"), (std::set<std::string>{".", "..", "good", "fifo", "dir", "fa", "fb"}));
  char target[64];
  EXPECT_EQ(fs_readlink(&fs_, "/nul", target, sizeof target), -ENOENT);
  ASSERT_EQ(fs_readlink(&fs_, "/good", target, sizeof target), 0);
  EXPECT_STREQ(target, "target");
  EXPECT_EQ(mode_of("/fifo"), 010644u);
  EXPECT_EQ(mode_of("/dir"), 040755u);
  EXPECT_EQ(mode_of("/fa"), 040755u);
  EXPECT_EQ(children("/fa"), (std::set<std::string>{".", "..", "b"}));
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

// Entries large enough to be hashed on a second thread beside their decode:
// an intact one is served, one whose header's SHA-256 differs and one
// damaged beyond its code (the decode stops early, the hasher with it) give
// EIO, on several readers at once.
TEST_F(MountFsTest, HashThreadsProveLargeEntriesAndRefuseTheRest) {
  const Bytes data = fixture::text_like((2 << 20) + 4321, 31);
  fixture::Entry lying = entry("lying", data, 6, SMALL_CODE);
  lying.bad_digest = true;
  fixture::Built built =
      fixture::build_archive({entry("good", data, 6, SMALL_CODE), lying, entry("damaged", data, 6, SMALL_CODE)});
  for (int bit = 0; bit < 4 * bch_poly_by_id(SMALL_CODE)->t; ++bit)
    fixture::flip_bit(built.bytes, built.entries[2], 3 * bit + 1, bit % 8);
  fixture::write_file(path_, built.bytes);
  ASSERT_EQ(fs_open(&fs_, path_.c_str(), 8 << 20), 0);
  std::vector<std::thread> threads;
  std::vector<int> results(6, 1);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      Bytes got;
      const char* names[] = {"/good", "/lying", "/damaged"};
      const int r = read_all(names[i % 3], &got, 70000);
      results[i] = i % 3 == 0 ? r == 0 && got == data : r == -EIO;
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(results[i]) << "reader " << i;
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

// A solid archive of every kind of node: small files share a block, a
// large file lies in pieces over several blocks, and the links, special
// files and directories come from the catalog's records.  Every file reads
// as its source at any offset, whether the blocks are cached or streamed.
struct SolidCase {
  const char* label;
  uint64_t cache_bytes;
};
void PrintTo(const SolidCase& c, std::ostream* os) { *os << c.label; }
class MountSolid : public MountFsTest, public testing::WithParamInterface<SolidCase> {};

constexpr uint64_t SOLID_BLOCK = 256 << 10;

TEST_P(MountSolid, EveryFileReadsAsItsSourceAtAnyOffset) {
  const std::vector<mount_test::SolidNode> nodes = mount_test::every_kind();
  const mount_test::SolidLayout layout = open_solid(nodes, SOLID_BLOCK, GetParam().cache_bytes);
  ASSERT_EQ(layout.blocks.size(), 8u) << "d/* in block 1, e/next.txt in 2, big.bin in 3..7, after.txt in 8";
  for (const mount_test::SolidNode& n : nodes) {
    if ((n.record.mode & 0170000) != 0100000 || n.record.hardlink) continue;
    Bytes got;
    ASSERT_EQ(read_all(("/" + n.record.name).c_str(), &got, 4000), 0) << n.record.name;
    EXPECT_TRUE(got == n.data) << n.record.name;
  }
  const Bytes& big = nodes[6].data;
  for (const uint64_t offset : {uint64_t{0}, SOLID_BLOCK - 5, 3 * SOLID_BLOCK + 1, big.size() - 700, uint64_t{12345}}) {
    Bytes got;
    ASSERT_EQ(read_at("/big.bin", offset, 70000, &got), 0) << offset;
    const size_t want = std::min<size_t>(70000, big.size() - offset);
    EXPECT_TRUE(got.size() == want && std::equal(got.begin(), got.end(), big.begin() + offset)) << offset;
  }
  Bytes got;
  ASSERT_EQ(read_all("/hard", &got), 0);
  EXPECT_TRUE(got == nodes[2].data);
  struct stat a, b;
  ASSERT_EQ(fs_getattr(&fs_, "/hard", &a), 0);
  ASSERT_EQ(fs_getattr(&fs_, "/d/b.bin", &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(a.st_size, 5000);
  char target[64];
  ASSERT_EQ(fs_readlink(&fs_, "/link", target, sizeof target), 0);
  EXPECT_STREQ(target, "d/a.txt");
  EXPECT_EQ(mode_of("/fifo"), 010640u);
  EXPECT_EQ(mode_of("/d"), 040750u);
  ASSERT_EQ(fs_getattr(&fs_, "/null", &a), 0);
  EXPECT_EQ(a.st_mode, 020666u);
  EXPECT_EQ(a.st_rdev, makedev(1, 3));
  EXPECT_EQ(children("/"), (std::set<std::string>{".", "..", "d", "empty", "e", "big.bin", "after.txt", "link",
                                                  "hard", "fifo", "null"}))
      << "blocks and catalogs are never shown";
}

INSTANTIATE_TEST_SUITE_P(Cases, MountSolid,
                         testing::Values(SolidCase{"BlocksCached", 8 << 20}, SolidCase{"BlocksStreamed", 64 << 10}),
                         [](const testing::TestParamInfo<SolidCase>& i) { return std::string(i.param.label); });

// The small files of one block cost one decode, however many are read, and
// a read of a large file decodes only the pieces it touches.
TEST_F(MountFsTest, SolidBlocksAreDecodedOnlyWhereReadsTouchThem) {
  open_solid(mount_test::every_kind(), SOLID_BLOCK, 8 << 20);
  Bytes got;
  for (const char* p : {"/d/a.txt", "/d/b.bin", "/d/c.txt", "/hard", "/d/a.txt"}) ASSERT_EQ(read_all(p, &got), 0);
  EXPECT_EQ(fs_.cache.decodes, 1u);
  ASSERT_EQ(read_at("/big.bin", 2 * SOLID_BLOCK + 10, 4096, &got), 0);
  EXPECT_EQ(fs_.cache.decodes, 2u);
  ASSERT_EQ(read_at("/big.bin", 2 * SOLID_BLOCK - 10, 20, &got), 0);  // across two pieces
  EXPECT_EQ(fs_.cache.decodes, 3u);
}

// Readers on many threads, with the read-ahead threads running: the small
// files of one block and every piece of a large file each cost one decode,
// and every reader gets its file's bytes.
TEST_F(MountFsTest, ParallelReadersOfSolidBlocksDecodeEachOnce) {
  const std::vector<mount_test::SolidNode> nodes = mount_test::every_kind();
  open_solid(nodes, SOLID_BLOCK, 8 << 20);
  fs_start_readahead(&fs_, 3);
  const std::vector<size_t> files = {1, 2, 3, 5, 6, 7};
  std::vector<std::thread> threads;
  std::vector<int> ok(24, 0);
  for (int i = 0; i < 24; ++i)
    threads.emplace_back([&, i] {
      const mount_test::SolidNode& n = nodes[files[i % files.size()]];
      Bytes got;
      ok[i] = read_all(("/" + n.record.name).c_str(), &got, 3000 + 1000 * i) == 0 && got == n.data;
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 24; ++i) EXPECT_TRUE(ok[i]) << "reader " << i;
  EXPECT_EQ(fs_.cache.decodes, 8u) << "each of the 8 blocks once";
}

// A block that cannot be recovered gives EIO for exactly the files and the
// byte ranges that lie in it; the rest of the archive reads as stored.
TEST_F(MountFsTest, LostBlockGivesEioForExactlyItsFilesAndRanges) {
  const std::vector<mount_test::SolidNode> nodes = mount_test::every_kind();
  const int t = bch_poly_by_id(SMALL_CODE)->t;
  // Block 1 (d/*) and block 4 (big.bin's second piece) beyond the code's reach.
  open_solid(nodes, SOLID_BLOCK, 8 << 20, [&](fixture::Built* built, const mount_test::SolidLayout& layout) {
    for (const size_t block : {0, 3})
      for (int bit = 0; bit < 4 * t; ++bit)
        fixture::flip_bit(built->bytes, built->entries[layout.blocks[block]], 3 * bit + 1, bit % 8);
  });
  Bytes got;
  for (const char* lost : {"/d/a.txt", "/d/b.bin", "/d/c.txt", "/hard"}) EXPECT_EQ(read_all(lost, &got), -EIO) << lost;
  for (const char* kept : {"/e/next.txt", "/after.txt", "/empty"}) EXPECT_EQ(read_all(kept, &got), 0) << kept;
  const Bytes& big = nodes[6].data;
  EXPECT_EQ(read_at("/big.bin", SOLID_BLOCK + 100, 10, &got), -EIO);
  EXPECT_EQ(read_at("/big.bin", SOLID_BLOCK - 5, 10, &got), -EIO) << "a read that reaches into the lost piece";
  for (const uint64_t kept : {uint64_t{0}, SOLID_BLOCK - 10, 2 * SOLID_BLOCK, big.size() - 3}) {
    ASSERT_EQ(read_at("/big.bin", kept, 10, &got), 0) << kept;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin() + kept)) << kept;
  }
}

// Records that a block cannot prove: a file whose bytes differ from its
// own SHA-256, or that lies outside its block, gives EIO.
TEST_F(MountFsTest, SolidFileThatItsRecordDoesNotProveIsNeverServed) {
  std::vector<mount_test::SolidNode> nodes = {mount_test::solid_node("good", 0100644, text("good bytes")),
                                              mount_test::solid_node("bad", 0100644, text("bad bytes")),
                                              mount_test::solid_node("over", 0100644, text("over"))};
  mount_test::SolidLayout layout = mount_test::solid_archive(nodes, 1 << 20);
  std::vector<CatalogRecord> records;
  std::string why;
  Bytes& catalog = layout.entries.back().data;
  ASSERT_EQ(catalog_decode(catalog.data(), catalog.size(), &records, &why), 0) << why;
  records[1].sha256[0] ^= 1;
  records[2].offset = 100;  // past the block's 23 bytes
  catalog.clear();
  ASSERT_EQ(catalog_encode(records, &catalog), 0);
  fixture::write_file(path_, fixture::build_archive(layout.entries).bytes);
  ASSERT_EQ(fs_open(&fs_, path_.c_str(), 1 << 20), 0);
  Bytes got;
  ASSERT_EQ(read_all("/good", &got), 0);
  EXPECT_TRUE(got == text("good bytes"));
  EXPECT_EQ(read_all("/bad", &got), -EIO);
  EXPECT_EQ(read_at("/bad", 2, 3, &got), -EIO);
  EXPECT_EQ(read_all("/over", &got), -EIO);
}

// Owner, group and nanoseconds from the records; xattrs through getxattr
// and listxattr with the sizes FUSE asks for.  An entry no catalog
// describes shows the mounting user, whole seconds and no xattrs.
TEST_F(MountFsTest, RecordsGiveOwnerNanosecondsAndXattrs) {
  std::vector<mount_test::SolidNode> nodes = {mount_test::solid_node("f", 0100640, text("data")),
                                              mount_test::solid_node("dir/", 040700)};
  CatalogRecord& r = nodes[0].record;
  r.uid = 1234;
  r.gid = 5678;
  r.uname = "no-such-user-here";
  r.mtime_nsec = 123456789;
  r.xattrs = {{"security.selinux", "label"}, {"user.empty", ""}, {"user.note", std::string("a\0b", 3)}};
  nodes[1].record.uname = "root";  // a name that exists here wins over the id
  nodes[1].record.uid = 4321;
  mount_test::SolidLayout layout = mount_test::solid_archive(nodes, 1 << 20);
  layout.entries.push_back(entry("legacy", text("old")));
  fixture::write_file(path_, fixture::build_archive(layout.entries).bytes);
  ASSERT_EQ(fs_open(&fs_, path_.c_str(), 1 << 20), 0);

  struct stat st;
  ASSERT_EQ(fs_getattr(&fs_, "/f", &st), 0);
  const bool root = geteuid() == 0;
  EXPECT_EQ(st.st_uid, root ? 1234u : getuid());
  EXPECT_EQ(st.st_gid, root ? 5678u : getgid());
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  ASSERT_EQ(fs_getattr(&fs_, "/dir", &st), 0);
  EXPECT_EQ(st.st_uid, root ? 0u : getuid());
  ASSERT_EQ(fs_getattr(&fs_, "/legacy", &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);

  char buf[64];
  EXPECT_EQ(fs_listxattr(&fs_, "/f", nullptr, 0), 38);
  EXPECT_EQ(fs_listxattr(&fs_, "/f", buf, 37), -ERANGE);
  ASSERT_EQ(fs_listxattr(&fs_, "/f", buf, sizeof buf), 38);
  EXPECT_EQ(std::string(buf, 38), std::string("security.selinux\0user.empty\0user.note\0", 38));
  EXPECT_EQ(fs_getxattr(&fs_, "/f", "user.note", nullptr, 0), 3);
  EXPECT_EQ(fs_getxattr(&fs_, "/f", "user.note", buf, 2), -ERANGE);
  ASSERT_EQ(fs_getxattr(&fs_, "/f", "user.note", buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), std::string("a\0b", 3));
  EXPECT_EQ(fs_getxattr(&fs_, "/f", "user.empty", buf, sizeof buf), 0);
  EXPECT_EQ(fs_getxattr(&fs_, "/f", "user.none", buf, sizeof buf), -ENODATA);
  EXPECT_EQ(fs_listxattr(&fs_, "/legacy", buf, sizeof buf), 0);
  EXPECT_EQ(fs_getxattr(&fs_, "/legacy", "user.note", buf, sizeof buf), -ENODATA);
  EXPECT_EQ(fs_getxattr(&fs_, "/missing", "user.note", buf, sizeof buf), -ENOENT);
}

// Nodes whose xattrs are many times a store of 256 KiB: every file gets a
// catalog of its own, and the catalog of the four directories alone exceeds
// the budget.
constexpr uint64_t XATTR_BUDGET = 256 << 10;

std::vector<mount_test::SolidNode> xattr_heavy_nodes() {
  std::vector<mount_test::SolidNode> nodes;
  for (int i = 0; i < 24; ++i) {
    nodes.push_back(mount_test::solid_node("f" + std::to_string(i), 0100644, fixture::text_like(3000, 70 + i)));
    nodes.back().record.xattrs = {{"user.big", std::string(40000 + i, static_cast<char>('a' + i % 26))},
                                  {"user.n", std::to_string(i)}};
    if (i % 3 == 0) nodes.back().record.xattrs.push_back({"user.z", ""});
  }
  // Records without data join the group before them: one catalog of these
  // four directories holds 4 x 64 KiB.
  for (int i = 0; i < 4; ++i) {
    nodes.push_back(mount_test::solid_node("d" + std::to_string(i) + "/", 040755));
    nodes.back().record.xattrs = {{"user.d", std::string(65536, static_cast<char>('0' + i))}};
  }
  nodes.push_back(mount_test::solid_node("plain", 0100644, text("no attributes")));
  return nodes;
}

std::string node_path(const mount_test::SolidNode& n) {
  std::string path = "/" + n.record.name;
  if (path.back() == '/') path.pop_back();
  return path;
}

// Whatever order they are asked in, getxattr and listxattr give every
// file's attributes as its record holds them, and the store never holds more
// than its budget: what was dropped is read again from its catalog.
TEST_F(MountFsTest, XattrsBeyondTheBudgetAreReadAgainFromTheirCatalogs) {
  constexpr uint64_t BUDGET = XATTR_BUDGET;
  const std::vector<mount_test::SolidNode> nodes = xattr_heavy_nodes();
  const mount_test::SolidLayout layout = mount_test::solid_archive(nodes, 4096);
  fixture::write_file(path_, fixture::build_archive(layout.entries).bytes);
  fs_.xattrs.budget = BUDGET;
  ASSERT_EQ(fs_open(&fs_, path_.c_str(), 1 << 20), 0);
  ASSERT_GT(fs_.catalogs.size(), 20u);
  EXPECT_LE(fs_.xattrs.held, BUDGET);

  std::vector<char> buf(70000);
  auto check = [&](const mount_test::SolidNode& n) {
    const std::string path = node_path(n);
    SCOPED_TRACE(path);
    std::string names;
    for (const CatalogXattr& x : n.record.xattrs) names += x.name + '\0';
    ASSERT_EQ(fs_listxattr(&fs_, path.c_str(), nullptr, 0), static_cast<int>(names.size()));
    ASSERT_EQ(fs_listxattr(&fs_, path.c_str(), buf.data(), buf.size()), static_cast<int>(names.size()));
    EXPECT_EQ(std::string(buf.data(), names.size()), names);
    for (const CatalogXattr& x : n.record.xattrs) {
      ASSERT_EQ(fs_getxattr(&fs_, path.c_str(), x.name.c_str(), nullptr, 0), static_cast<int>(x.value.size()));
      ASSERT_EQ(fs_getxattr(&fs_, path.c_str(), x.name.c_str(), buf.data(), buf.size()),
                static_cast<int>(x.value.size()));
      EXPECT_TRUE(std::string(buf.data(), x.value.size()) == x.value) << x.name;
      if (x.value.size() > 1) {  // a size of 0 asks for the length
        EXPECT_EQ(fs_getxattr(&fs_, path.c_str(), x.name.c_str(), buf.data(), x.value.size() - 1), -ERANGE);
      }
    }
    EXPECT_EQ(fs_getxattr(&fs_, path.c_str(), "user.none", buf.data(), buf.size()), -ENODATA);
    EXPECT_LE(fs_.xattrs.held, BUDGET);
  };
  for (const mount_test::SolidNode& n : nodes) check(n);
  for (size_t i = nodes.size(); i-- > 0;) check(nodes[i]);
  for (size_t i = 0; i < nodes.size(); i += 5) check(nodes[(i * 7) % nodes.size()]);
  EXPECT_GT(fs_.xattrs.reloads, 0u);
}

// Readers on several threads of a store that keeps dropping catalogs: each
// gets every value as its record holds it.
TEST_F(MountFsTest, ParallelXattrReadersOfDroppedCatalogs) {
  const std::vector<mount_test::SolidNode> nodes = xattr_heavy_nodes();
  fixture::write_file(path_, fixture::build_archive(mount_test::solid_archive(nodes, 4096).entries).bytes);
  fs_.xattrs.budget = XATTR_BUDGET;
  ASSERT_EQ(fs_open(&fs_, path_.c_str(), 1 << 20), 0);
  std::vector<std::thread> threads;
  std::vector<int> wrong(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      std::vector<char> buf(70000);
      for (size_t i = 0; i < 2 * nodes.size(); ++i) {
        const mount_test::SolidNode& n = nodes[(i * (2 * t + 1) + t) % nodes.size()];
        for (const CatalogXattr& x : n.record.xattrs) {
          const int got = fs_getxattr(&fs_, node_path(n).c_str(), x.name.c_str(), buf.data(), buf.size());
          if (got != static_cast<int>(x.value.size()) || std::string(buf.data(), x.value.size()) != x.value)
            wrong[t] += 1;
        }
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(wrong[t], 0) << "reader " << t;
  EXPECT_LE(fs_.xattrs.held, XATTR_BUDGET);
  EXPECT_GT(fs_.xattrs.reloads, 0u);
}

}  // namespace
