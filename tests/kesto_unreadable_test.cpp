// Archives on media with unreadable blocks: the test file system of
// support/eio_fs.h, and what the tools do when reads fail with EIO.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eio_fs.h"
#include "support/fixture.h"

namespace {

using fixture::Bytes;

// The file system serves the file's bytes, fails every read that touches a
// chosen range (and only those), and logs each failing read.
TEST(EioFs, ServesBytesAndFailsChosenRanges) {
  SKIP_WITHOUT_EIO_FS();
  const std::string dir = fixture::make_temp_dir();
  const Bytes bytes = fixture::pseudo_random(64 * 1024, 7);
  fixture::write_file(dir + "/f.bin", bytes);
  eio_fs::EioMount m;
  std::string why;
  ASSERT_TRUE(m.mount(dir + "/f.bin", dir + "/mnt", {{{8192, 12288}}, 0, dir + "/log"}, &why)) << why;

  const int fd = open(m.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t buf[4096];
  ASSERT_EQ(pread(fd, buf, sizeof buf, 4096), 4096);
  EXPECT_EQ(Bytes(buf, buf + 4096), Bytes(bytes.begin() + 4096, bytes.begin() + 8192));
  EXPECT_EQ(pread(fd, buf, 1, 12287), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(pread(fd, buf, 4096, 12288), 4096);
  EXPECT_EQ(pread(fd, buf, 4096, 8000), -1);
  close(fd);
  EXPECT_EQ(open(m.path().c_str(), O_RDWR), -1);

  const auto failed = eio_fs::failed_reads(dir + "/log");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].first, 12287u);
  EXPECT_EQ(failed[0].second, 1u);
  EXPECT_EQ(failed[1].first, 8000u);
  EXPECT_EQ(failed[1].second, 4096u);
  m.unmount();
  EXPECT_EQ(fixture::read_file(dir + "/f.bin"), bytes);
  fixture::remove_tree(dir);
}

}  // namespace
