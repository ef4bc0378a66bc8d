// kesto_mount over an archive whose blocks are lost but within its recovery
// record's reach: every file reads back byte for byte, with no EIO, both for
// entries decoded into the cache and for entries streamed chunk by chunk,
// and the daemon logs each entry it rebuilt.  The archive is never written.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "mount_helpers.h"

using fixture::Bytes;
using fixture::RunResult;
using mount_test::Daemon;

namespace {

constexpr uint64_t BLOCK = 4096;

struct CacheCase {
  const char* name;
  const char* cache_mib;  // -cache: 1 streams the large file
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

class MountRebuild : public testing::TestWithParam<CacheCase> {};

TEST_P(MountRebuild, LostBlocksAreServedRebuilt) {
  const std::string dir = fixture::make_temp_dir();
  const std::string src = dir + "/src", archive = dir + "/a.kesto", point = dir + "/mnt";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(point);
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"text", fixture::text_like(300000, 1)},
      {"random", fixture::pseudo_random(200000, 2)},
      {"large", fixture::pseudo_random(3 << 20, 3)},
      {"untouched", fixture::text_like(5000, 4)},
  };
  for (const auto& [name, bytes] : files) fixture::write_file(src + "/" + name, bytes);
  fixture::RunOptions in_src;
  in_src.cwd = src;
  const RunResult c = fixture::run_program({KESTO_EXE, "-c", "--no-solid", archive, "."}, in_src);
  ASSERT_EQ(c.status, 0) << c.err;
  // One block zeroed in the middle of each of the first three files.
  Bytes bytes = fixture::read_file(archive);
  fixture::RawArchive raw;
  ASSERT_TRUE(fixture::parse_archive(bytes, &raw));
  for (const fixture::RawEntry& e : raw.entries) {
    if (e.name != "random" && e.name != "text" && e.name != "large") continue;
    const uint64_t middle = e.offset + e.header.size() + e.name.size() + e.stored.size() / 2;
    std::fill(bytes.begin() + static_cast<long>(middle / BLOCK * BLOCK),
              bytes.begin() + static_cast<long>(middle / BLOCK * BLOCK + BLOCK), 0);
  }
  fixture::write_file(archive, bytes);
  SKIP_WITHOUT_FUSE();

  Daemon d;
  const std::string log = dir + "/daemon.log";
  ASSERT_TRUE(mount_test::mount_foreground(&d, {"-cache", GetParam().cache_mib, archive, point}, point, dir, log));
  for (const auto& [name, data] : files) EXPECT_TRUE(fixture::read_file(point + "/" + name) == data) << name;
  EXPECT_EQ(d.unmount(), 0);
  const Bytes logged = fixture::read_file(log);
  const std::string text(logged.begin(), logged.end());
  for (const char* name : {"text", "random", "large"})
    EXPECT_NE(text.find(std::string("kesto_mount: ") + name + ": rebuilt from the record in memory\n"),
              std::string::npos)
        << name << ": " << text;
  EXPECT_EQ(text.find("cannot be recovered"), std::string::npos) << text;
  EXPECT_EQ(text.find("untouched"), std::string::npos) << text;
  EXPECT_TRUE(fixture::read_file(archive) == bytes);
  fixture::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, MountRebuild,
                         testing::Values(CacheCase{"Cached", "256"}, CacheCase{"Streamed", "1"}),
                         [](const testing::TestParamInfo<CacheCase>& info) { return info.param.name; });

}  // namespace
