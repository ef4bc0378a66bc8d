// Archives that an earlier kesto wrote (tests/fixtures/legacy) read exactly as
// they did then: the same listing, a clean test, the same extracted tree, and
// a scrub that keeps every byte.
#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"

namespace {

const std::string kFixtures = std::string(KESTO_SOURCE_DIR) + "/tests/fixtures/legacy/";

std::string text_of(const std::string& path) {
  fixture::Bytes bytes = fixture::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// The extracted tree in the manifest's form: path, kind and what matters of it.
std::string manifest_of(const std::string& dir) {
  const std::string script =
      "cd \"$1\" && find . -mindepth 1 | LC_ALL=C sort | while read -r p; do "
      "if [ -L \"$p\" ]; then echo \"$p l $(readlink \"$p\")\"; "
      "elif [ -p \"$p\" ]; then echo \"$p p $(stat -c %a \"$p\")\"; "
      "elif [ -d \"$p\" ]; then echo \"$p d $(stat -c %a \"$p\")\"; "
      "else echo \"$p f $(stat -c '%a %h %Y' \"$p\") $(sha256sum < \"$p\" | cut -c1-64)\"; fi; done";
  fixture::RunResult r = fixture::run_program({"/bin/sh", "-c", script, "sh", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class LegacyArchive : public testing::TestWithParam<const char*> {};

TEST_P(LegacyArchive, ListsTestsExtractsAndHealsAsBefore) {
  const std::string name = GetParam();
  const std::string dir = fixture::make_temp_dir();
  const std::string archive = dir + "/" + name + ".kesto";
  fixture::write_file(archive, fixture::read_file(kFixtures + name + ".kesto"));

  fixture::RunResult list = fixture::run_program({KESTO_EXE, "-t", archive});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, text_of(kFixtures + name + ".list"));

  fixture::RunResult test = fixture::run_program({KESTO_EXE, "-T", archive, "-q"});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_NE(test.out.find(" intact, 0 corrected in memory, 0 rebuilt from the record in memory, 0 recovered by "
                          "candidate repair, 0 unrecoverable"),
            std::string::npos)
      << test.out;

  const std::string out = dir + "/out";
  ASSERT_EQ(fixture::run_program({"mkdir", out}).status, 0);
  fixture::RunResult extract = fixture::run_program({KESTO_EXE, "-x", archive, "-C", out, "-q"});
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(manifest_of(out), text_of(kFixtures + name + ".manifest"));

  fixture::RunResult heal = fixture::run_program({KESTO_HEAL_EXE, archive});
  EXPECT_EQ(heal.status, 0) << heal.err;
  EXPECT_EQ(fixture::read_file(archive), fixture::read_file(kFixtures + name + ".kesto"));
  fixture::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LegacyArchive, testing::Values("tree", "e0-r0", "e7-l9"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string n = info.param;
                           for (char& c : n) if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
