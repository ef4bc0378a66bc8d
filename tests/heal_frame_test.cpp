// In-process tests of the run frame's helpers and of the polynomial policy.
#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "archive/support.h"
#include "bch/registry.h"
#include "heal/heal_pass.h"
#include "heal/run.h"
#include "support/fixture.h"

namespace {

TEST(PathDirname, Table) {
  const struct {
    const char* path;
    const char* dir;
  } cases[] = {
      {"out.kesto", "."},          {"/out.kesto", "/"},       {"/srv/a.kesto", "/srv"},
      {"a/b/c.kesto", "a/b"},      {"dir/", "dir"},           {"/", "/"},
      {"", "."},                   {"//x", "/"},
  };
  for (const auto& c : cases) {
    char* dir = path_dirname(c.path);
    EXPECT_STREQ(dir, c.dir) << c.path;
    std::free(dir);
  }
}

TEST(OpenTempBeside, CreatesPrivateFileBesideTarget) {
  const std::string dir = fixture::make_temp_dir();
  char* temp_path = nullptr;
  FILE* f = open_temp_beside((dir + "/archive.kesto").c_str(), &temp_path);
  ASSERT_NE(f, nullptr);
  const std::string path = temp_path;
  EXPECT_EQ(path.substr(0, dir.size() + 12), dir + "/.kesto-tmp-");
  EXPECT_EQ(path.size(), dir.size() + 18);
  struct stat st;
  ASSERT_EQ(stat(temp_path, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The stream reads back what it wrote ("w+b").
  ASSERT_EQ(std::fputs("KSTO", f), 1);
  std::rewind(f);
  char buf[5] = {};
  EXPECT_EQ(std::fread(buf, 1, 4, f), 4u);
  EXPECT_STREQ(buf, "KSTO");
  std::fclose(f);
  std::free(temp_path);
  fixture::remove_tree(dir);
}

TEST(OpenTempBeside, MissingDirectoryGivesItsMessage) {
  const std::string dir = fixture::make_temp_dir();
  const std::string target = dir + "/missing/archive.kesto";
  program_name = "kesto_heal";
  char* temp_path = nullptr;
  testing::internal::CaptureStderr();
  FILE* f = open_temp_beside(target.c_str(), &temp_path);
  const int error = errno;  // the caller's message reports it
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f, nullptr);
  // The message names the path that the creation tried.
  const std::string head = "kesto_heal: cannot create temp file " + dir + "/missing/.kesto-tmp-";
  const std::string tail = ": No such file or directory\n";
  ASSERT_EQ(err.size(), head.size() + 6 + tail.size()) << err;
  EXPECT_EQ(err.substr(0, head.size()), head);
  EXPECT_EQ(err.substr(head.size() + 6), tail);
  EXPECT_EQ(error, ENOENT);
  fixture::remove_tree(dir);
}

const BchPoly* poly(uint16_t id) { return bch_poly_by_id(id); }

TEST(ChooseNewPoly, Table) {
  const struct {
    const BchPoly* pinned;
    int level;
    const BchPoly* old_poly;
    uint64_t blob_size;
    uint16_t expected;  // 0: none
  } cases[] = {
      // A pinned code wins over any level and the old code.
      {poly(0x3a), -1, poly(0x01), 10, 0x3a},
      {poly(0x05), 3, nullptr, 10, 0x05},
      {poly(0x05), 0, poly(0x0b), 10, 0x05},
      // No -e: the old protection, none staying none.
      {nullptr, -1, poly(0x0b), 100, 0x0b},
      {nullptr, -1, nullptr, 100, 0},
      // -e 0 strips.
      {nullptr, 0, poly(0x0b), 100, 0},
      // -e 1..7: smallest single codeword of the level's t.
      {nullptr, 1, nullptr, 15, 0x01},
      {nullptr, 1, nullptr, 16, 0x03},
      {nullptr, 4, poly(0x01), 0, 0x0b},
      {nullptr, 4, poly(0x01), 117, 0x0b},
      {nullptr, 4, nullptr, 118, 0x0f},
      {nullptr, 6, nullptr, 463, 0x16},
      {nullptr, 7, nullptr, 464, 0x1c},
      // Too large for one codeword: the m = 22 code of that t.
      {nullptr, 4, nullptr, 524265, 0x50},
      {nullptr, 4, nullptr, 524266, 0x50},
      {nullptr, 1, nullptr, 10000000, 0x4d},
      {nullptr, 7, nullptr, 10000000, 0x52},
  };
  for (const auto& c : cases) {
    const BchPoly* got = choose_new_poly(c.pinned, c.level, c.old_poly, c.blob_size);
    EXPECT_EQ(got == nullptr ? 0 : got->id, c.expected)
        << "level " << c.level << " blob " << c.blob_size;
  }
}

}  // namespace
