// Mode strings, UTC time stamps, date parsing and time filters.  Every test
// runs with a local time zone far from UTC (with daylight saving), so a
// conversion that slipped into local time would show.
#include "archive/metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The zone is process-wide state, so SetUp saves the TZ it finds and TearDown puts it back for
// whatever runs next.
class MetadataTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    // The value is copied because the setenv below may overwrite the storage that getenv's pointer
    // refers to.
    if (had_tz_) old_tz_ = old;
    // A POSIX rule string needs no time zone database.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    // localtime_r is not required to look at TZ itself, so the C library has to be told of the
    // change.
    tzset();
    // Prove the zone took effect: local midnight of the epoch is not UTC's.
    time_t zero = 0;
    struct tm local {};
    ASSERT_NE(localtime_r(&zero, &local), nullptr);
    // EST is five hours behind UTC, so second 0 falls at 19:00 on 31 December 1969. Under UTC the
    // hour would be 0, and the tests could not show a slip into local time.
    ASSERT_EQ(local.tm_hour, 19);
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(MetadataTest, FormatMode) {
  struct Case {
    int dir;
    uint32_t mode;
    const char* text;
  };
  // A special bit takes the place of x: lower case if the execute bit is set too, upper case if
  // not, so 04755 gives rws and 04644 gives rwS. The first character depends on dir alone, where
  // any nonzero value such as 2 means a directory; the type bits of 0100644 are ignored.
  const Case cases[] = {
      {1, 0755, "drwxr-xr-x"},  {0, 04644, "-rwSr--r--"}, {0, 01777, "-rwxrwxrwt"},
      {0, 04755, "-rwsr-xr-x"}, {0, 02750, "-rwxr-s---"}, {0, 02740, "-rwxr-S---"},
      {0, 01776, "-rwxrwxrwT"}, {0, 0, "----------"},    {0, 07777, "-rwsrwsrwt"},
      {0, 07000, "---S--S--T"}, {0, 0100644, "-rw-r--r--"}, {0, 0400, "-r--------"},
      {0, 0001, "---------x"},  {2, 0700, "drwx------"},
  };
  for (const Case& c : cases) {
    char out[12];
    out[11] = 'X';
    format_mode(c.dir, c.mode, out);
    EXPECT_STREQ(out, c.text) << std::oct << c.mode;
    EXPECT_EQ(out[11], 'X');  // exactly eleven bytes written
  }
}

TEST_F(MetadataTest, FormatUtcTime) {
  struct Case {
    int64_t time;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1709164800 + 86399, "2024-02-29 23:59:59 UTC"},
      {951914096, "2000-03-01 12:34:56 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {253402300799, "9999-12-31 23:59:59 UTC"},
      {INT64_MAX, "-"},
      {INT64_MIN, "-"},
  };
  for (const Case& c : cases) {
    char buf[64];
    const int n = format_utc_time(c.time, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text) << c.time;
    EXPECT_EQ(n, static_cast<int>(std::string(c.text).size())) << c.time;
  }
}

TEST_F(MetadataTest, FormatUtcTimeTruncatesToBuffer) {
  char buf[8];
  // The result is the length written, not the length wanted as with snprintf: a size of 5 holds
  // "1970" and the NUL, which gives 4 and not 23.
  EXPECT_EQ(format_utc_time(0, buf, 5), 4);
  EXPECT_STREQ(buf, "1970");
  EXPECT_EQ(format_utc_time(INT64_MAX, buf, 1), 0);
  EXPECT_STREQ(buf, "");
  buf[0] = 'Q';
  EXPECT_EQ(format_utc_time(0, buf, 0), 0);
  EXPECT_EQ(buf[0], 'Q');
}

TEST_F(MetadataTest, ParseTimeAccepted) {
  struct Case {
    const char* text;
    int end_of_day;
    int64_t time;
  };
  // The flag adds 86399 seconds to a bare date, so 1709164800 becomes 1709251199, the last second
  // of that day.
  const Case cases[] = {
      {"2024-02-29", 0, 1709164800},
      {"2024-02-29", 1, 1709164800 + 86399},
      {"2024-02-29T00:00:00", 0, 1709164800},
      {"2024-02-29 00:00:00", 0, 1709164800},
      {"2024-02-29 00:00:00", 1, 1709164800},  // a time of day gets nothing added
      {"2024-02-29T23:59:59", 1, 1709164800 + 86399},
      {"2000-03-01T12:34:56", 0, 951914096},
      {"1970-01-01", 0, 0},
      {"1970-01-01", 1, 86399},
      {"9999-12-31 23:59:59", 0, 253402300799},
      {"2024-07-01 12:00:00", 0, 1719835200},  // summer: no daylight-saving hour either way
  };
  for (const Case& c : cases) {
    int64_t t = -12345;
    EXPECT_EQ(parse_time(c.text, c.end_of_day, &t), 0) << c.text;
    EXPECT_EQ(t, c.time) << c.text << " flag " << c.end_of_day;
  }
}

TEST_F(MetadataTest, ParseTimeRefused) {
  // "+024-01-01" and " 2024-01-1" are ten characters long like a good date, so a length check
  // alone would let them through. 2100 is no leap year, being divisible by 100 but not by 400.
  const char* refused[] = {
      "2023-02-29",          "1969-12-31",          "2024-04-31",          "2100-02-29",
      "2024-13-01",          "2024-00-10",          "2024-01-00",          "2024-01-32",
      "2024-01-01 24:00:00", "2024-01-01 23:60:00", "2024-01-01 23:59:60", "2024-01-01X00:00:00",
      "2024-01-01t00:00:00", "2024-01-01 00-00:00", "2024-01-01 00:00-00", "2024/01/01",
      "2024-1-01",           "+024-01-01",          " 2024-01-1",          "2024-01-01 ",
      "2024-01-01T00:00",    "",                    "10000-01-01",         "2024-01-01 0a:00:00",
      "2024-01-01T00:00:00Z", "0000-01-01",
  };
  for (const char* text : refused) {
    int64_t t = -12345;
    EXPECT_EQ(parse_time(text, 1, &t), -1) << '"' << text << '"';
    EXPECT_EQ(t, -12345) << text;
  }
}

TEST_F(MetadataTest, ParseAndFormatAgree) {
  int64_t t = 0;
  // On this date, the first Sunday of November, the test zone sets its clocks back at 02:00, so
  // 01:30 occurs twice there. A detour through local time could come back an hour off.
  ASSERT_EQ(parse_time("2031-11-02 01:30:00", 0, &t), 0);
  char buf[40];
  format_utc_time(t, buf, sizeof buf);
  EXPECT_STREQ(buf, "2031-11-02 01:30:00 UTC");
}

TEST_F(MetadataTest, TimeFilters) {
  // The values are the earliest time, the latest time and the year; -1 leaves a limit out and 0
  // leaves the year out. Both limits are inclusive, and a time has to pass every condition that is
  // set.
  const TimeFilter unset{-1, -1, 0};
  const TimeFilter from_zero{0, -1, 0};
  const TimeFilter until_100{-1, 100, 0};
  const TimeFilter year_2024{-1, -1, 2024};
  const TimeFilter window{1000, 2000, 1970};
  struct Case {
    const TimeFilter* filter;
    int64_t time;
    int match;
  };
  const Case cases[] = {
      {nullptr, INT64_MIN, 1},
      {nullptr, 0, 1},
      {&unset, INT64_MIN, 1},
      {&unset, INT64_MAX, 1},
      {&from_zero, 0, 1},
      {&from_zero, -1, 0},
      {&from_zero, INT64_MAX, 1},
      {&until_100, 100, 1},
      {&until_100, 101, 0},
      {&until_100, -50, 1},
      {&year_2024, 1704067199, 0},  // 2023-12-31 23:59:59 UTC
      {&year_2024, 1704067200, 1},  // 2024-01-01 00:00:00 UTC
      {&year_2024, 1735689599, 1},  // 2024-12-31 23:59:59 UTC
      {&year_2024, 1735689600, 0},
      {&year_2024, INT64_MAX, 0},   // no calendar form
      {&window, 999, 0},
      {&window, 1000, 1},
      {&window, 2000, 1},
      {&window, 2001, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(time_filter_match(c.filter, c.time), c.match) << c.time;

  EXPECT_EQ(time_filter_active(nullptr), 0);
  EXPECT_EQ(time_filter_active(&unset), 0);
  EXPECT_EQ(time_filter_active(&from_zero), 1);
  EXPECT_EQ(time_filter_active(&until_100), 1);
  EXPECT_EQ(time_filter_active(&year_2024), 1);
  // Only exactly -1, -1 and 0 mean unset. Other negative values still count as a filter, so a test
  // for "below zero" would be wrong here.
  const TimeFilter minus_year{-7, -7, -3};
  EXPECT_EQ(time_filter_active(&minus_year), 1);
}

}  // namespace
