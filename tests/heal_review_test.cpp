// End-to-end cases of kesto_heal on archives whose damage the rest of the
// suite does not reach: each run is held to its exact outcome and to the
// no-loss check.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/no_loss.h"

namespace {

using fixture::Bytes;
using fixture::Entry;
using fixture::RunResult;

class HealReview : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    path_ = dir_ + "/archive.kesto";
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  // Runs kesto_heal on the archive in place and holds the run to the no-loss check.
  RunResult heal_in_place(const std::vector<std::string>& extra) {
    std::vector<std::string> args{KESTO_HEAL_EXE, path_};
    args.insert(args.end(), extra.begin(), extra.end());
    return fixture::run_in_place_checked(args, path_);
  }

  std::string dir_;
  std::string path_;
};

// A name is written back from its string length, so a NUL byte inside it
// would shorten it on every rewrite, and one at its start would turn the
// entry into an end marker with everything after it trailing garbage.  Such
// an archive is refused at the scan and left as it is.
TEST_F(HealReview, NameHoldingANulByteIsRefusedAtTheScan) {
  const std::string names[] = {std::string("\0first", 6), std::string("a\0b", 3),
                               std::string("a/..\0x", 6)};
  for (const std::string& name : names) {
    std::vector<Entry> entries(2);
    entries[0].name = name;
    entries[0].data = fixture::pseudo_random(300, 1);
    entries[0].poly_id = 0x0005;
    entries[1].name = "after";
    entries[1].data = fixture::pseudo_random(200, 2);
    fixture::write_file(path_, fixture::build_archive(entries).bytes);

    const RunResult r = heal_in_place({});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "kesto_heal: " + path_ + " is truncated or has a corrupt entry header\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
