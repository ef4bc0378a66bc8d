// Entry metadata formatting: the ten-character mode string of `ls -l`, UTC
// time stamps, the two date shapes accepted on command lines, and time
// filters.  Calendar conversion goes through timegm/gmtime_r, which work in
// UTC whatever TZ says, so no result depends on the machine's time zone.
#include "archive/metadata.h"

#include <cstdio>
#include <cstring>
#include <ctime>

void format_mode(int is_directory, uint32_t mode, char* out) {
  static const char letters[] = "rwxrwxrwx";
  out[0] = is_directory != 0 ? 'd' : '-';
  for (int i = 0; i < 9; ++i) out[1 + i] = (mode >> (8 - i)) & 1u ? letters[i] : '-';
  if (mode & 0x800u) out[3] = (mode & 0100u) ? 's' : 'S';
  if (mode & 0x400u) out[6] = (mode & 0010u) ? 's' : 'S';
  if (mode & 0x200u) out[9] = (mode & 0001u) ? 't' : 'T';
  out[10] = '\0';
}

// The UTC calendar form of t; false when it does not fit a struct tm.
static bool utc_calendar(int64_t t, struct tm* out) {
  const time_t tt = static_cast<time_t>(t);
  if (static_cast<int64_t>(tt) != t) return false;
  return gmtime_r(&tt, out) != nullptr;
}

int format_utc_time(int64_t time, char* buf, size_t size) {
  char text[64];
  struct tm tm {};
  size_t len = 0;
  if (utc_calendar(time, &tm)) len = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  if (len == 0) {
    text[0] = '-';
    text[1] = '\0';
    len = 1;
  }
  if (size == 0) return 0;
  // Truncate like snprintf; the result counts the characters actually stored.
  const size_t n = len < size - 1 ? len : size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

// Value of `count` decimal digits at p, or -1 if any of them is not a digit.
static int read_digits(const char* p, int count) {
  int v = 0;
  for (int i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

int parse_time(const char* text, int end_of_day, int64_t* out) {
  if (text == nullptr) return -1;
  const size_t len = std::strlen(text);
  if (len != 10 && len != 19) return -1;
  if (text[4] != '-' || text[7] != '-') return -1;
  const int year = read_digits(text, 4);
  const int month = read_digits(text + 5, 2);
  const int day = read_digits(text + 8, 2);
  int hour = 0, minute = 0, second = 0;
  if (len == 19) {
    if (text[10] != 'T' && text[10] != ' ') return -1;
    if (text[13] != ':' || text[16] != ':') return -1;
    hour = read_digits(text + 11, 2);
    minute = read_digits(text + 14, 2);
    second = read_digits(text + 17, 2);
  }
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return -1;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return -1;

  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return -1;  // years from 1970 never give -1 legitimately

  // timegm normalises out-of-range days (30 February becomes 1 March); the
  // round trip refuses every such date.
  struct tm back {};
  if (!utc_calendar(static_cast<int64_t>(t), &back)) return -1;
  if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
      back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second)
    return -1;

  int64_t result = static_cast<int64_t>(t);
  if (len == 10 && end_of_day != 0) result += 86399;
  *out = result;
  return 0;
}

int time_filter_active(const TimeFilter* filter) {
  if (filter == nullptr) return 0;
  return filter->not_before >= 0 || filter->not_after >= 0 || filter->year != 0 ? 1 : 0;
}

int time_filter_match(const TimeFilter* filter, int64_t time) {
  if (filter == nullptr) return 1;
  if (filter->not_before >= 0 && time < filter->not_before) return 0;
  if (filter->not_after >= 0 && time > filter->not_after) return 0;
  if (filter->year != 0) {
    struct tm tm {};
    if (!utc_calendar(time, &tm) || static_cast<long long>(tm.tm_year) + 1900 != filter->year) return 0;
  }
  return 1;
}
