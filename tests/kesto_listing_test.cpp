// The long listing and the JSON lines of a record; every JSON text is read
// back by Python's json module, an independent parser.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesto/listing.h"
#include "support/fixture.h"

namespace {

// Runs `script` with the lines written to a file whose path is sys.argv[1];
// its standard output, or a test failure.
std::string python(const std::string& script, const std::vector<std::string>& lines) {
  const std::string dir = fixture::make_temp_dir();
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  fixture::write_file(dir + "/in", fixture::Bytes(text.begin(), text.end()));
  const auto r = fixture::run_program({"python3", "-c", script, dir + "/in"});
  fixture::remove_tree(dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(ListingJson, StringsDecodeToTheirExactBytes) {
  const std::vector<std::string> cases = {
      "plain/name.txt",
      "quote\" back\\slash",
      std::string("ctl\n\t\r\x01\x1f\x7f", 9),
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",  // 2-, 3- and 4-byte UTF-8
      "bad\xff\xfe",                                           // bytes never in UTF-8
      "lone\x80 cont",                                         // a continuation byte alone
      "overlong\xc0\xaf",                                      // an overlong "/"
      "surrogate\xed\xa0\x80",                                 // an encoded surrogate
      "cut\xe2\x82",                                           // a sequence cut short
      "big\xf4\x90\x80\x80",                                   // past U+10FFFF
  };
  std::vector<std::string> lines;
  std::string expected;
  static const char digits[] = "0123456789abcdef";
  for (const std::string& c : cases) {
    const std::string json = listing_json_string(c);
    EXPECT_EQ(json.find('\n'), std::string::npos) << json;
    lines.push_back(json);
    for (unsigned char b : c) {
      expected += digits[b >> 4];
      expected += digits[b & 15];
    }
    expected += "\n";
  }
  const std::string out = python(
      "import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "  print(json.loads(line).encode('utf-8', 'surrogateescape').hex())\n",
      lines);
  EXPECT_EQ(out, expected);
}

CatalogRecord record_of(const char* name, uint32_t mode) {
  CatalogRecord r;
  r.name = name;
  r.mode = mode;
  r.mtime = 1577934245;
  r.mtime_nsec = 123456789;
  r.uid = 1234;
  r.gid = 5678;
  r.uname = "alice";
  r.gname = "staff";
  r.described = true;
  return r;
}

// One line per kind, read back field by field.
TEST(ListingJson, LinesOfEveryKindParse) {
  std::vector<CatalogRecord> records;
  records.push_back(record_of("f.txt", 0100640));
  records.back().size = 42;
  records.back().xattrs = {{"user.a", "1"}, {"user.b", "2"}};
  records.push_back(record_of("d/", 040755));
  records.push_back(record_of("l", 0120777));
  records.back().target = "f.txt";
  records.push_back(record_of("h", 0100640));
  records.back().hardlink = true;
  records.back().target = "f.txt";
  records.push_back(record_of("p", 010600));
  records.push_back(record_of("c", 020660));
  records.back().dev_major = 1;
  records.back().dev_minor = 3;
  records.push_back(record_of("b", 060660));
  records.back().dev_major = 8;
  records.back().dev_minor = 1;
  CatalogRecord old = record_of("old", 0100644);  // an archive without catalogs
  old.described = false;
  old.uname.clear();
  records.push_back(old);
  std::vector<std::string> lines;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string line = listing_json_line(records[i], i == 0 ? bch_poly_by_id(0x000b) : nullptr);
    ASSERT_EQ(line.back(), '\n');
    lines.push_back(line.substr(0, line.size() - 1));
  }
  const std::string out = python(
      "import json,sys\n"
      "for line in open(sys.argv[1]):\n"
      "  o = json.loads(line)\n"
      "  p = o['protection'] and '%s/%d/%d' % (o['protection']['poly'], o['protection']['m'], "
      "o['protection']['t'])\n"
      "  print(o['name'], o['kind'], o['size'], oct(o['mode']), o['uid'], o['gid'], o['owner'], "
      "o['group'], o['mtime'], o['mtime_sec'], o['mtime_nsec'], o['target'], o['device'], "
      "o['xattrs'], p)\n",
      lines);
  const std::string tail = " 2020-01-02T03:04:05.123456789Z 1577934245 123456789 ";
  EXPECT_EQ(out,
            "f.txt file 42 0o640 1234 5678 alice staff" + tail + "None None 2 000b/10/8\n" +
                "d/ directory 0 0o755 1234 5678 alice staff" + tail + "None None 0 None\n" +
                "l symlink 0 0o777 1234 5678 alice staff" + tail + "f.txt None 0 None\n" +
                "h hardlink 0 0o640 1234 5678 alice staff" + tail + "f.txt None 0 None\n" +
                "p fifo 0 0o600 1234 5678 alice staff" + tail + "None None 0 None\n" +
                "c chardev 0 0o660 1234 5678 alice staff" + tail + "None [1, 3] 0 None\n" +
                "b blockdev 0 0o660 1234 5678 alice staff" + tail + "None [8, 1] 0 None\n" +
                "old file 0 0o644 None None None None" + tail + "None None 0 None\n");
}

// tar tv gives owner/group and size 19 columns together, at least one space
// between them, and widens that for the rest of the listing when a line needs more.
TEST(ListingLong, ShowsOwnerGroupAndGrowsItsColumnAsTarDoes) {
  LongListing state;
  CatalogRecord f = record_of("f.txt", 0100640);
  f.size = 42;
  EXPECT_EQ(listing_long_line(&state, f, nullptr, 0),
            "-rw-r----- alice/staff      42 2020-01-02 03:04:05 UTC  none               f.txt\n");
  EXPECT_EQ(listing_long_line(&state, f, nullptr, 1),
            "-rw-r----- 1234/5678        42 2020-01-02 03:04:05 UTC  none               f.txt\n");
  CatalogRecord odd = record_of("l\n", 0120777);
  odd.uname = "a very long\towner name";
  odd.target = "t\x1b";
  const std::string wide = listing_long_line(&state, odd, nullptr, 0);
  EXPECT_EQ(wide,
            "lrwxrwxrwx a very long\\towner name/staff 0 2020-01-02 03:04:05 UTC  none               "
            "l\\n -> t\\033\n");
  // The wider column stays for the lines after it.
  EXPECT_EQ(listing_long_line(&state, f, nullptr, 0).find("alice/staff" + std::string(18, ' ') + "42"),
            11u);
  CatalogRecord dev = record_of("c", 020660);
  dev.dev_major = 1;
  dev.dev_minor = 3;
  dev.gname.clear();
  LongListing fresh;
  EXPECT_EQ(listing_long_line(&fresh, dev, nullptr, 0),
            "crw-rw---- alice/5678      1,3 2020-01-02 03:04:05 UTC  none               c\n");
}

}  // namespace
