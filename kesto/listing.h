// The lines -t and -T print about a file for people (-t -v, the long
// listing) and for scripts (--json, one JSON object a line).  Only
// formatting: the caller gives the record, the protection of its data and
// what else is known, and prints the line.
#pragma once
#include <cstdint>
#include <string>

#include "archive/catalog.h"
#include "bch/registry.h"

// The column state of the long listing: the owner/group and size columns
// grow to the widest seen so far, as tar's do, so that the listing of the
// same archive is always the same.
struct LongListing {
  size_t width = 19;
};

// "drwxr-x--- alice/staff      4096 2020-01-02 03:04:05 UTC  000b (m=10, t=8)   docs/\n":
// mode, owner/group (names, or ids where no name was stored or when
// numeric), size in bytes (major,minor for a device), mtime in UTC,
// protection, name and "-> target" or "link to NAME", every name escaped as
// display_name does.  A record no catalog described shows "-/-" for owner.
std::string listing_long_line(LongListing* state, const CatalogRecord& record,
                              const BchPoly* poly, int numeric);

// The kind of a record as --json names it: "file", "directory", "symlink",
// "hardlink", "fifo", "chardev", "blockdev" or "other".
const char* listing_kind_name(const CatalogRecord& record);

// `text` as a JSON string with its quotes.  Valid UTF-8 is kept; quote,
// backslash and control characters are escaped; each byte that is not part
// of valid UTF-8 becomes the lone surrogate \udcXX (XX its value), so that
// a reader can give back the exact bytes (Python: surrogateescape).
std::string listing_json_string(const std::string& text);

// One -t --json object and its newline:
//   {"name":…,"kind":…,"size":…,"mode":…,"uid":…,"gid":…,"owner":…,"group":…,
//    "mtime":"2020-01-02T03:04:05.123456789Z","mtime_sec":…,"mtime_nsec":…,
//    "target":…,"device":[major,minor]|null,"xattrs":N,"protection":{…}|null}
// (docs/kesto.1 gives each key).  Unknown values (no owner in an archive
// without catalogs, no target) are null.
std::string listing_json_line(const CatalogRecord& record, const BchPoly* poly);

// "2020-01-02T03:04:05.123456789Z", or the seconds alone in decimal when
// the time does not fit a calendar date.
std::string listing_json_time(int64_t seconds, uint32_t nanoseconds);
