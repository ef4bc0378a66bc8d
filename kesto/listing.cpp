// Long listing and JSON lines of a file record.
#include "kesto/listing.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "archive/metadata.h"
#include "archive/support.h"
#include "common/display.h"

namespace {

// A stored name goes through display_name; the numeric flag or an empty name gives the decimal id
// instead.
std::string owner_text(const std::string& name, uint32_t id, int numeric) {
  if (numeric || name.empty()) return std::to_string(id);
  return display_name(name.c_str());
}

// Each kind as the long listing's type letter and the JSON "kind" name.
struct KindText {
  char letter;
  const char* name;
};

// The hardlink flag is tested before the mode, because the mode's type bits alone would name some
// other kind, such as "file".
KindText kind_text(const CatalogRecord& r) {
  if (r.hardlink) return {'h', "hardlink"};
  switch (r.mode & S_IFMT) {
    case S_IFREG: return {'-', "file"};
    case S_IFDIR: return {'d', "directory"};
    case S_IFLNK: return {'l', "symlink"};
    case S_IFIFO: return {'p', "fifo"};
    case S_IFCHR: return {'c', "chardev"};
    case S_IFBLK: return {'b', "blockdev"};
    default: return {'?', "other"};
  }
}

bool is_device(const CatalogRecord& r) { return S_ISCHR(r.mode) || S_ISBLK(r.mode); }

// The length of the valid UTF-8 sequence at text[at], or 0.
size_t utf8_length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  size_t n = 0;
  uint32_t code = 0;
  // Lead bytes c0 and c1 could only begin overlong forms, and f5 and above only code points past
  // U+10FFFF; stray continuation bytes fall to the last branch.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    code = c & 0x1fu;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    code = c & 0x0fu;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    code = c & 0x07u;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to n - 1 bytes past the lead.
  if (at + n > text.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xc0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    code = (code << 6) | (byte(at + i) & 0x3fu);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not valid.
  if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10ffff)) ||
      (code >= 0xd800 && code <= 0xdfff))
    return 0;
  return n;
}

}  // namespace

std::string listing_long_line(LongListing* state, const CatalogRecord& record,
                              const BchPoly* poly, int numeric) {
  char mode[11];
  format_mode(0, record.mode, mode);
  // Replaces the type character in the mode string, so that a hard link shows 'h'.
  mode[0] = kind_text(record).letter;
  const std::string owner =
      record.described
          ? owner_text(record.uname, record.uid, numeric) + "/" + owner_text(record.gname, record.gid, numeric)
          : "-/-";
  const std::string size = is_device(record)
                               ? std::to_string(record.dev_major) + "," + std::to_string(record.dev_minor)
                               : std::to_string(record.size);
  const size_t used = owner.size() + 1 + size.size();
  // The width must grow before the padding is worked out, or the unsigned subtraction below would
  // wrap.
  if (used > state->width) state->width = used;
  char time[64];
  format_utc_time(record.mtime, time, sizeof time);
  char protection[32];
  describe_poly(poly, protection);
  char padded[48];
  // Pads to 17 columns but never cuts: a longer text pushes the name to the right.
  std::snprintf(padded, sizeof padded, "%-17s", protection);
  std::string line = mode;
  line += ' ';
  line += owner;
  // At least one space. With width 19, "alice/staff" and "4096" use 11 + 1 + 4 = 16, so 4 spaces
  // follow the owner and the size ends at column 19.
  line.append(state->width - used + 1, ' ');
  line += size;
  line += ' ';
  line += time;
  line += "  ";
  line += padded;
  line += "  ";
  line += display_name(record.name.c_str());
  if (!record.target.empty()) {
    line += record.hardlink ? " link to " : " -> ";
    line += display_name(record.target.c_str());
  }
  line += '\n';
  return line;
}

// The pointer stays valid after the temporary KindText is gone, since each name is a string
// literal.
const char* listing_kind_name(const CatalogRecord& record) { return kind_text(record).name; }

std::string listing_json_string(const std::string& text) {
  std::string out = "\"";
  char escape[16];
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++at;
    } else if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          std::snprintf(escape, sizeof escape, "\\u%04x", unsigned{c});
          out += escape;
      }
      ++at;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++at;
    } else if (const size_t n = utf8_length(text, at)) {
      out.append(text, at, n);
      at += n;
    } else {
      std::snprintf(escape, sizeof escape, "\\udc%02x", unsigned{c});
      out += escape;
      ++at;
    }
  }
  out += '"';
  return out;
}

std::string listing_json_time(int64_t seconds, uint32_t nanoseconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  char text[64];
  // The comparison catches a time_t too narrow for the value; gmtime_r fails when the year does
  // not fit. Both give plain seconds, without the fraction.
  if (static_cast<int64_t>(t) != seconds || gmtime_r(&t, &tm) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
    return std::to_string(seconds);
  char fraction[16];
  // The remainder keeps the fraction at nine digits: 1500000000 prints as .500000000Z.
  std::snprintf(fraction, sizeof fraction, ".%09uZ", nanoseconds % 1000000000u);
  return std::string(text) + fraction;
}

std::string listing_json_line(const CatalogRecord& record, const BchPoly* poly) {
  // An owner without a stored name is null here even when its id is known, unlike the long
  // listing, which shows the id.
  const auto name_or_null = [&](const std::string& name) {
    return record.described && !name.empty() ? listing_json_string(name) : std::string("null");
  };
  const auto id_or_null = [&](uint32_t id) {
    return record.described ? std::to_string(id) : std::string("null");
  };
  std::string out = "{\"name\":" + listing_json_string(record.name);
  out += ",\"kind\":\"" + std::string(listing_kind_name(record)) + "\"";
  out += ",\"size\":" + std::to_string(record.size);
  // The type bits are masked off and the rest is printed in decimal: 0100644 gives 420.
  out += ",\"mode\":" + std::to_string(record.mode & 07777u);
  out += ",\"uid\":" + id_or_null(record.uid);
  out += ",\"gid\":" + id_or_null(record.gid);
  out += ",\"owner\":" + name_or_null(record.uname);
  out += ",\"group\":" + name_or_null(record.gname);
  out += ",\"mtime\":" + listing_json_string(listing_json_time(record.mtime, record.mtime_nsec));
  out += ",\"mtime_sec\":" + std::to_string(record.mtime);
  // The stored value as it is, without the remainder taken for the "mtime" text.
  out += ",\"mtime_nsec\":" + std::to_string(record.mtime_nsec);
  out += ",\"target\":" + (record.target.empty() ? std::string("null") : listing_json_string(record.target));
  out += ",\"device\":" + (is_device(record) ? "[" + std::to_string(record.dev_major) + "," +
                                                   std::to_string(record.dev_minor) + "]"
                                             : std::string("null"));
  out += ",\"xattrs\":" + std::to_string(record.xattrs.size());
  if (poly == nullptr) {
    out += ",\"protection\":null";
  } else {
    char id[8];
    // Zero-padded hex, kept as a string so that leading zeros survive: 11 gives "000b".
    std::snprintf(id, sizeof id, "%04x", unsigned{poly->id});
    out += ",\"protection\":{\"poly\":\"" + std::string(id) + "\",\"m\":" + std::to_string(poly->m) +
           ",\"t\":" + std::to_string(poly->t) + "}";
  }
  out += "}\n";
  return out;
}
