// The mount daemon over an archive whose disk fails reads: the archive is
// served from the test file system with blocks of stored bytes unreadable.
// The daemon reads around them, logs each run once, and serves every file
// as it was stored, rebuilt from the recovery record where it must be.
#include <sys/stat.h>

#include <filesystem>

#include "mount_helpers.h"
#include "support/eio_fs.h"

namespace {

using fixture::Bytes;

TEST(MountUnreadable, FilesInUnreadableBlocksAreServedRebuiltWithOneLogLineEach) {
  SKIP_WITHOUT_FUSE();
  SKIP_WITHOUT_FUSE();
  const std::string dir = fixture::make_temp_dir();
  std::vector<Bytes> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(fixture::pseudo_random(30000 + 5000 * i, 90 + i));
    std::filesystem::create_directories(dir + "/t");
    fixture::write_file(dir + "/t/f" + std::to_string(i), files.back());
  }
  ASSERT_EQ(fixture::run_in(dir, KESTO_EXE, {"-c", "a.kesto", "-1", "t"}).status, 0);
  fixture::RawArchive raw;
  ASSERT_TRUE(fixture::parse_archive(fixture::read_file(dir + "/a.kesto"), &raw));
  // Two blocks inside the stored bytes of the largest entry (a file, or a
  // solid block of several), away from every header.
  ASSERT_GE(raw.entries.size(), 2u);
  const fixture::RawEntry* largest = &raw.entries[0];
  for (size_t i = 0; i + 1 < raw.entries.size(); ++i)
    if (raw.entries[i].stored.size() > largest->stored.size()) largest = &raw.entries[i];
  const fixture::RawEntry& e = *largest;
  const uint64_t stored = e.offset + e.header.size() + e.name.size();
  std::vector<eio_fs::Range> fail;
  std::vector<std::string> lines;
  for (uint64_t at : {2u, 9u}) {
    const uint64_t from = stored / 4096 * 4096 + at * 4096;
    ASSERT_LE(from + 4096, stored + e.stored.size());
    fail.push_back({from, from + 4096});
    lines.push_back("kesto_mount: mnt/a.kesto: unreadable bytes " + std::to_string(from) + ".." +
                    std::to_string(from + 4096) + " (Input/output error); read as zeros\n");
  }
  eio_fs::EioMount media;
  std::string why;
  ASSERT_TRUE(media.mount(dir + "/a.kesto", dir + "/mnt", {fail, 0, ""}, &why)) << why;

  mount_test::Daemon d;
  ASSERT_EQ(mkdir((dir + "/view").c_str(), 0755), 0);
  ASSERT_TRUE(mount_test::mount_foreground(&d, {"mnt/a.kesto", dir + "/view"}, dir + "/view", dir,
                                           dir + "/daemon.log"))
      << d.log();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(fixture::read_file(dir + "/view/t/f" + std::to_string(i)), files[i]) << "t/f" << i;
  EXPECT_EQ(d.unmount(), 0);
  const std::string log = d.log();
  for (const std::string& line : lines) {
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "told twice: " << log;
  }
  media.unmount();
  fixture::remove_tree(dir);
}

}  // namespace
