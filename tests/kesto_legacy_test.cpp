// Archives that an earlier kesto wrote (tests/fixtures/legacy) read exactly as
// they did then: the same listing, a clean test, the same extracted tree (with
// its owners, nanosecond times and xattrs, as root), and a scrub that keeps
// every byte.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// What stat says of owners and nanosecond times, and getfattr of xattrs and
// ACLs, of every node below `dir`, in name order.
std::string metadata_of(const std::string& dir) {
  const std::string script =
      "cd \"$1\" && find . -mindepth 1 -print0 | LC_ALL=C sort -z | xargs -0 stat -c '%n %u:%g %y' && "
      "find . -mindepth 1 -print0 | LC_ALL=C sort -z | xargs -0 getfattr -h -d -m - -e hex 2>/dev/null";
  fixture::RunResult r = fixture::run_program({"/bin/sh", "-c", script, "sh", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

struct LegacyCase {
  const char* name;
  const char* list_option;  // added to -t for the listing kept beside it ("" or "-v")
  bool metadata;            // NAME.meta holds the owners, times and xattrs (root only)
};

class LegacyArchive : public testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyArchive, ListsTestsExtractsAndHealsAsBefore) {
  const std::string name = GetParam().name;
  const std::string dir = fixture::make_temp_dir();
  const std::string archive = dir + "/" + name + ".kesto";
  fixture::write_file(archive, fixture::read_file(kFixtures + name + ".kesto"));

  std::vector<std::string> list_argv = {KESTO_EXE, "-t", archive};
  if (GetParam().list_option[0] != '\0') list_argv.push_back(GetParam().list_option);
  fixture::RunResult list = fixture::run_program(list_argv);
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
  // Owners are restored as root only; the rest of the record needs them.
  if (GetParam().metadata && geteuid() == 0) {
    EXPECT_EQ(metadata_of(out), text_of(kFixtures + name + ".meta"));
  }

  fixture::RunResult heal = fixture::run_program({KESTO_HEAL_EXE, archive});
  EXPECT_EQ(heal.status, 0) << heal.err;
  EXPECT_EQ(fixture::read_file(archive), fixture::read_file(kFixtures + name + ".kesto"));
  fixture::remove_tree(dir);
}

// Before solid blocks: one entry per file, whole-second times, no catalogs.
// Then the first solid writer's: blocks and catalogs with owners,
// nanoseconds, xattrs and an ACL, a file in several pieces, and one entry
// per file with catalogs.
INSTANTIATE_TEST_SUITE_P(Fixtures, LegacyArchive,
                         testing::Values(LegacyCase{"tree", "", false}, LegacyCase{"e0-r0", "", false},
                                         LegacyCase{"e7-l9", "", false}, LegacyCase{"solid", "-v", true},
                                         LegacyCase{"pieces", "-v", true}, LegacyCase{"entries", "-v", true}),
                         [](const testing::TestParamInfo<LegacyCase>& info) {
                           std::string n = info.param.name;
                           for (char& c : n) if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
