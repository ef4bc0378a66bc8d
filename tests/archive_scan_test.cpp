// The archive index scan and copy_bytes: every kind of damage gives its own
// message on standard error, the index chains offsets and spans, and 64-bit
// positions hold past 4 GiB (a sparse file).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "archive/format.h"
#include "archive/scan.h"
#include "archive/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FileCloser {
  // unique_ptr skips the deleter for a null pointer, so a File holding a failed fopen never
  // reaches fclose.
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

class ScanTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "kesto-scan-XXXXXX";
    // mkdtemp rewrites the X's in place, so it needs the writable buffer, and dir_ can only be
    // copied after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/a.kesto";
    program_name = "scantest";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the archive goes first. In tests that never create
    // it, the failed unlink is harmless.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  struct Entry {
    std::string name;
    uint64_t stored;  // stored bytes written after the name
    uint32_t flags = 0;
  };

  // Header, the entries with `stored` bytes of filler each, end marker.
  Bytes archive(const std::vector<Entry>& entries, uint8_t version = 5) {
    File f(std::tmpfile());
    write_archive_header(f.get(), 0x11223344u, version);
    for (const Entry& e : entries) {
      EntryInfo info{};
      // The entry is const, and info.name needs a writable buffer that stays alive until the
      // header is written, hence the local copy.
      std::string name = e.name;
      info.name = name.data();
      info.flags = e.flags;
      info.stored_size = e.stored;
      EXPECT_EQ(write_entry_header(f.get(), &info), 0);
      // Filler is 0, 7, 14 and so on, cut to one byte by fputc, so the payload of a non-empty
      // entry starts with a zero byte.
      for (uint64_t i = 0; i < e.stored; ++i) std::fputc(static_cast<int>(i * 7), f.get());
    }
    std::fputc(0, f.get());
    std::fputc(0, f.get());
    // The stream has only been appended to, so its position is the file size. It must be read
    // before the rewind.
    long size = std::ftell(f.get());
    Bytes b(static_cast<size_t>(size));
    std::rewind(f.get());
    EXPECT_EQ(std::fread(b.data(), 1, b.size(), f.get()), b.size());
    return b;
  }

  void put(const Bytes& b) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  // Runs the scan with standard error captured into err_.
  int scan() {
    std::string err_path = dir_ + "/stderr";
    // Keeps a duplicate of the real standard error, so that descriptor 2 can be put back after the
    // scan.
    int saved = dup(2);
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    int rc = scan_archive(path_.c_str(), &version_, &info_, &length_, &index_, &marker_);
    // Anything still buffered must reach the capture file before descriptor 2 is switched back, or
    // it would be missing from err_.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::ifstream in(err_path, std::ios::binary);
    err_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The capture file shares dir_ with the archive and must be gone before TearDown calls rmdir.
    unlink(err_path.c_str());
    return rc;
  }

  // Builds the whole expected output, with the program name set in SetUp and one newline, so
  // comparing it with err_ also rules out extra messages.
  std::string msg(const std::string& tail) { return "scantest: " + path_ + tail + "\n"; }

  std::string dir_, path_, err_;
  int version_ = 0;
  uint32_t info_ = 0;
  int64_t length_ = 0, marker_ = 0;
  ArchiveIndex index_{};
};

TEST_F(ScanTest, EmptyArchive) {
  put(archive({}));
  ASSERT_EQ(scan(), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(version_, 5);
  EXPECT_EQ(info_, 0x11223344u);
  // A 16-byte header plus the two zero bytes of the end marker gives 18, and the marker therefore
  // starts at 16.
  EXPECT_EQ(length_, 18);
  EXPECT_EQ(marker_, 16);
  EXPECT_EQ(index_.count, 0u);
  EXPECT_EQ(index_.entries, nullptr);
}

TEST_F(ScanTest, ChainsEntriesAndGrowsTheIndex) {
  std::vector<Entry> entries;
  // One entry more than the 64 that fit the first allocation, so the index must grow once, to 128.
  // Sizes run from 0 to 192, which includes an entry without stored bytes.
  for (int i = 0; i < 65; ++i)
    entries.push_back({"e" + std::to_string(i), static_cast<uint64_t>(i * 3), i == 5 ? ENTRY_FLAG_PASSTHROUGH : 0u});
  Bytes b = archive(entries);
  put(b);
  ASSERT_EQ(scan(), 0);
  EXPECT_EQ(err_, "");
  ASSERT_EQ(index_.count, 65u);
  EXPECT_EQ(index_.capacity, 128u);
  EXPECT_EQ(index_.entries[0].offset, 16);
  for (uint64_t i = 0; i < index_.count; ++i) {
    const IndexEntry& e = index_.entries[i];
    EXPECT_EQ(e.name, entries[i].name);
    // A span covers the 80 fixed header bytes, the name and the stored bytes: "e2" with 6 stored
    // bytes gives 80 + 2 + 6 = 88.
    EXPECT_EQ(e.span, 80 + entries[i].name.size() + entries[i].stored);
    EXPECT_EQ(e.passthrough, i == 5 ? 1 : 0);
    // The last entry has no successor, so its end is compared with the marker position instead.
    int64_t next = i + 1 < index_.count ? index_.entries[i + 1].offset : marker_;
    EXPECT_EQ(e.offset + static_cast<int64_t>(e.span), next) << i;
  }
  EXPECT_EQ(length_, static_cast<int64_t>(b.size()));
  free_archive_index(&index_);
  EXPECT_EQ(index_.entries, nullptr);
  EXPECT_EQ(index_.count, 0u);
  EXPECT_EQ(index_.capacity, 0u);
  free_archive_index(&index_);  // harmless on an empty index
}

TEST_F(ScanTest, SixtyFourEntriesFitTheFirstAllocation) {
  std::vector<Entry> entries;
  for (int i = 0; i < 64; ++i) entries.push_back({"f" + std::to_string(i), 1});
  put(archive(entries));
  ASSERT_EQ(scan(), 0);
  EXPECT_EQ(index_.count, 64u);
  EXPECT_EQ(index_.capacity, 64u);
  free_archive_index(&index_);
}

TEST_F(ScanTest, EveryDamageHasItsOwnMessage) {
  const std::string corrupt = " is truncated or has a corrupt entry header";
  const std::string magic = " is not an kesto archive (bad magic/version)";
  Bytes good = archive({{"one", 10}, {"two", 20}});
  Bytes header_only(good.begin(), good.begin() + 16);

  Bytes bad_crc = good;
  // The second entry starts at 16 + 80 + 3 + 10 = 109, so the flipped bit is in byte 117. The
  // first entry is intact, so the failure comes after one good entry.
  bad_crc[16 + 80 + 3 + 10 + 8] ^= 0x40;  // inside the second entry's header
  Bytes cut = good;
  // Only one byte is erased, leaving 213 of 214. The 20 declared bytes now swallow the first
  // marker zero, and a single byte remains where the marker should be.
  cut.erase(cut.end() - 3);  // last stored byte gone: the marker moves into the payload
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes wrong_magic = good;
  wrong_magic[0] = 'k';
  Bytes v4 = good, v6 = good;
  // Byte 4 of the header holds the version, directly after the four magic bytes.
  v4[4] = 4;
  v6[4] = 6;
  Bytes seventeen = header_only;
  // Seventeen bytes hold the header and only half of the two-byte end marker.
  seventeen.push_back(0);
  // archive() expects the writer to accept this name, so the refusal has to come from the scan.
  Bytes bad_name = archive({{"one", 10}, {"../escape", 1}});

  struct Case {
    const char* what;
    Bytes bytes;
    std::string tail;
  };
  const Case cases[] = {
      {"header only", header_only, corrupt},
      {"17 bytes", seventeen, corrupt},
      {"corrupt second header", bad_crc, corrupt},
      {"stored bytes cut short", cut, corrupt},
      {"refused name", bad_name, corrupt},
      {"trailing byte", trailing, " has trailing bytes after the end marker"},
      {"wrong magic", wrong_magic, magic},
      {"15 bytes", Bytes(good.begin(), good.begin() + 15), magic},
      {"empty file", Bytes{}, magic},
      {"version 4", v4,
       " is an KSTO v4 archive, which predates the CRC16 migration (v5); re-create it with kesto -c -- it "
       "cannot be read by this version"},
      {"version 6", v6, " is an KSTO archive of unsupported version 6 (this version reads v5 only)"},
  };
  for (const Case& c : cases) {
    put(c.bytes);
    // Each case starts from a zeroed index, so the checks below see only what this scan left
    // behind.
    index_ = ArchiveIndex{};
    EXPECT_EQ(scan(), -1) << c.what;
    EXPECT_EQ(err_, msg(c.tail)) << c.what;
    EXPECT_EQ(index_.entries, nullptr) << c.what;
    EXPECT_EQ(index_.count, 0u) << c.what;
  }
}

TEST_F(ScanTest, VersionOutHoldsTheVersionFound) {
  Bytes b = archive({});
  b[4] = 9;
  put(b);
  EXPECT_EQ(scan(), -1);
  EXPECT_EQ(version_, 9);
}

TEST_F(ScanTest, UnopenablePath) {
  // The directory holds no a.kesto yet.
  EXPECT_EQ(scan(), -1);
  EXPECT_EQ(err_, "scantest: cannot open " + path_ + ": " + std::strerror(ENOENT) + "\n");
}

TEST_F(ScanTest, SkipBeyondTheLargestPositionIsTruncation) {
  // With the payload starting at 16 + 80 + 4 = 100, even INT64_MAX more bytes pass the largest
  // signed position. Cast to int64_t, the other two sizes would be negative and turn the skip into
  // a backward move.
  for (uint64_t stored : {uint64_t{INT64_MAX}, UINT64_MAX, uint64_t{1} << 63}) {
    EntryInfo info{};
    char name[] = "huge";
    info.name = name;
    info.stored_size = stored;
    File f(std::fopen(path_.c_str(), "wb"));
    write_archive_header(f.get(), 0, 5);
    write_entry_header(f.get(), &info);
    std::fputc(0, f.get());
    std::fputc(0, f.get());
    // Closing flushes the stream, and the scan opens the file by path, so this must come first.
    f.reset();
    EXPECT_EQ(scan(), -1);
    EXPECT_EQ(err_, msg(" is truncated")) << stored;
    EXPECT_EQ(index_.entries, nullptr);
  }
}

TEST_F(ScanTest, SparseArchiveBeyondFourGiB) {
  const uint64_t stored = (uint64_t{5} << 30) + 12345;  // 5 GiB and a bit
  // The second header starts after the file header, the first entry's 80 fixed bytes, its
  // three-letter name and its payload, at 5368721564, well beyond 32 bits.
  const int64_t entry2 = 16 + 80 + 3 + static_cast<int64_t>(stored);
  {
    File f(std::fopen(path_.c_str(), "wb"));
    write_archive_header(f.get(), 7, 5);
    EntryInfo info{};
    char big[] = "big";
    info.name = big;
    info.stored_size = stored;
    info.data_size = stored;
    info.blob_size = stored;
    ASSERT_EQ(write_entry_header(f.get(), &info), 0);
    // ftruncate works on the descriptor, so the buffered header is pushed out first. Extending the
    // file then leaves a hole in place of 5 GiB of written data.
    std::fflush(f.get());
    ASSERT_EQ(ftruncate(fileno(f.get()), entry2), 0);
    ASSERT_EQ(fseeko(f.get(), entry2, SEEK_SET), 0);
    char small[] = "small";
    info.name = small;
    // data_size and blob_size keep the 5 GiB values of the first entry. Only stored_size changes,
    // and the marker position checked below follows from it alone.
    info.stored_size = 4;
    ASSERT_EQ(write_entry_header(f.get(), &info), 0);
    // Four stored bytes followed by the two zeros of the end marker.
    std::fwrite("abcd\0\0", 1, 6, f.get());
  }
  ASSERT_EQ(scan(), 0) << err_;
  ASSERT_EQ(index_.count, 2u);
  EXPECT_EQ(index_.entries[0].span, 83 + stored);
  EXPECT_EQ(index_.entries[1].offset, entry2);
  EXPECT_EQ(marker_, entry2 + 80 + 5 + 4);
  EXPECT_EQ(length_, marker_ + 2);
  free_archive_index(&index_);
}

class CopyBytesTest : public testing::Test {
 protected:
  void SetUp() override {
    in_.reset(std::tmpfile());
    out_.reset(std::tmpfile());
    data_.resize(70000);
    // i * 31 alone repeats every 256 bytes. Adding i >> 9 makes all 512-byte blocks differ, so a
    // repeated or misplaced block shows up in the comparison.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    std::fwrite(data_.data(), 1, data_.size(), in_.get());
    // Besides going back to the start, a stream needs a repositioning call between writing and
    // reading.
    std::rewind(in_.get());
  }
  Bytes output() {
    std::fflush(out_.get());
    // The position after the last write is the number of bytes copied, so it is taken before the
    // rewind.
    Bytes b(static_cast<size_t>(std::ftell(out_.get())));
    std::rewind(out_.get());
    if (!b.empty()) {
      EXPECT_EQ(std::fread(b.data(), 1, b.size(), out_.get()), b.size());
    }
    return b;
  }
  File in_, out_;
  Bytes data_;
};

TEST_F(CopyBytesTest, CountZeroReadsNothing) {
  EXPECT_EQ(copy_bytes(in_.get(), out_.get(), 0), 0);
  EXPECT_EQ(std::ftell(in_.get()), 0);
  EXPECT_TRUE(output().empty());
}

TEST_F(CopyBytesTest, CopiesExactlyCountAcrossChunks) {
  // 65537 is 64 KiB plus one, which leaves 4463 bytes of input that must stay unread.
  EXPECT_EQ(copy_bytes(in_.get(), out_.get(), 65537), 0);
  EXPECT_EQ(std::ftell(in_.get()), 65537);
  EXPECT_EQ(output(), Bytes(data_.begin(), data_.begin() + 65537));
}

TEST_F(CopyBytesTest, ShortInputCopiesWhatThereIsAndFails) {
  ASSERT_EQ(fseek(in_.get(), 1000, SEEK_SET), 0);
  // From position 1000 only 69000 bytes remain. All of them must arrive in the output even though
  // the call fails.
  EXPECT_EQ(copy_bytes(in_.get(), out_.get(), 200000), -1);
  EXPECT_EQ(output(), Bytes(data_.begin() + 1000, data_.end()));
}

TEST_F(CopyBytesTest, FailedWriteFails) {
  File full(std::fopen("/dev/full", "wb"));
  ASSERT_NE(full, nullptr);
  // With buffering, the 100 bytes could sit in the stream and the device's error would appear only
  // at a later flush. Unbuffered, the write itself fails.
  setvbuf(full.get(), nullptr, _IONBF, 0);
  EXPECT_EQ(copy_bytes(in_.get(), full.get(), 100), -1);
}

}  // namespace
