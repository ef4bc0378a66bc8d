// Entry metadata formatting: mode strings, UTC time stamps, date parsing and
// time filters.  Always UTC, whatever the machine's time zone.
#pragma once
#include <cstddef>
#include <cstdint>

struct TimeFilter {
  int64_t not_before;  // negative: no lower bound
  int64_t not_after;   // negative: no upper bound
  int year;            // 0: no year bound
};

// Ten characters ("drwxr-xr-x" style, with s/S/t/T) and a NUL into out[11].
void format_mode(int is_directory, uint32_t mode, char* out);
// "%Y-%m-%d %H:%M:%S UTC", or "-" when the time cannot be converted; returns
// the number of characters written.
int format_utc_time(int64_t time, char* buf, size_t size);
// "YYYY-MM-DD" or "YYYY-MM-DD[T ]HH:MM:SS" read as UTC; 0 and *out, or -1
// (out untouched).  end_of_day adds 86399 s to a date without time.
int parse_time(const char* text, int end_of_day, int64_t* out);
// 1 if the filter is present and sets any bound.
int time_filter_active(const TimeFilter* filter);
// 1 if time passes every bound set (a null filter passes everything).
int time_filter_match(const TimeFilter* filter, int64_t time);
