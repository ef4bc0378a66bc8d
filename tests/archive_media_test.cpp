// The media layer on the test file system: readers on many threads see the
// same bytes (zeros where blocks cannot be read), each unreadable run is
// reported once, and a descriptor that is not attached reads as pread does.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/media.h"
#include "support/eio_fs.h"
#include "support/fixture.h"

namespace {

using fixture::Bytes;

// Not a whole number of blocks: the last one is partial.
constexpr size_t kSize = (1 << 20) - 1000;

std::mutex lines_lock;
std::vector<std::string> lines;
void keep_line(const char* line) {
  std::lock_guard<std::mutex> hold(lines_lock);
  lines.emplace_back(line);
}

TEST(MediaParallel, ReadersSeeZerosForUnreadableBlocksAndEachRunIsToldOnce) {
  SKIP_WITHOUT_FUSE();
  const std::string dir = fixture::make_temp_dir();
  const Bytes bytes = fixture::pseudo_random(kSize, 3);
  fixture::write_file(dir + "/f.bin", bytes);
  // Two runs, one of them not aligned to blocks (its whole blocks are lost),
  // and the last, partial block of the file: reads past the end stay short.
  eio_fs::EioMount m;
  std::string why;
  ASSERT_TRUE(m.mount(dir + "/f.bin", dir + "/mnt",
                      {{{40960, 49152}, {300000, 301000}, {kSize - 10, kSize}}, 0, ""}, &why))
      << why;
  // Blocks that fail whole read as zeros.  Of a block that fails only in
  // part (the one around 300000 and the file's last), a read that did not
  // touch the failing bytes may have come first and got them as they are:
  // each byte there is its own or a zero.
  Bytes expected = bytes;
  std::fill(expected.begin() + 40960, expected.begin() + 49152, 0);
  auto right = [&](const std::vector<uint8_t>& got, uint64_t at) {
    for (size_t i = 0; i < got.size(); ++i) {
      const uint64_t p = at + i;
      const bool failing = (p >= 300000 && p < 301000) || p >= kSize - 10;
      const bool same_block = (p >= 299008 && p < 303104) || p >= 1044480;
      if (failing ? got[i] != 0 : got[i] != expected[p] && !(same_block && got[i] == 0)) return false;
    }
    return true;
  };

  const int fd = open(m.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const int plain = open(m.path().c_str(), O_RDONLY);
  uint8_t one[4096];
  EXPECT_EQ(media_pread(plain, one, sizeof one, 40960), -1) << "not attached: fails as pread";
  media_set_reporter(keep_line);
  ASSERT_EQ(media_attach(fd, "f.bin", MEDIA_REPORT_ORDERED), 0);

  std::vector<std::thread> readers;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      fixture::Rng rng{0x9e3779b97f4a7c15ull * (t + 1)};
      for (int i = 0; i < 40; ++i) {
        const uint64_t at = rng.below(bytes.size());
        const uint64_t size = 1 + rng.below(200000);
        std::vector<uint8_t> got(size);
        const ssize_t n = media_pread(fd, got.data(), size, at);
        const uint64_t want = std::min<uint64_t>(size, bytes.size() - at);
        got.resize(n < 0 ? 0 : static_cast<size_t>(n));
        if (n != static_cast<ssize_t>(want) || !right(got, at)) ++wrong[t];
      }
    });
  for (std::thread& r : readers) r.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "reader " << t;

  const std::vector<std::pair<uint64_t, uint64_t>> runs = {{40960, 49152}, {299008, 303104}, {1044480, kSize}};
  EXPECT_EQ(media_unreadable(fd), runs);
  media_detach(fd);
  media_set_reporter(nullptr);
  // The seeded readers meet every run; each is told exactly once, in file order.
  const std::vector<std::string> all = {
      "f.bin: unreadable bytes 40960..49152 (Input/output error); read as zeros",
      "f.bin: unreadable bytes 299008..303104 (Input/output error); read as zeros",
      "f.bin: unreadable bytes 1044480..1047576 (Input/output error); read as zeros"};
  EXPECT_EQ(lines, all);
  close(fd);
  close(plain);
  m.unmount();
  fixture::remove_tree(dir);
}

}  // namespace
