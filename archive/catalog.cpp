// Catalog data: a magic, a record count, then records each prefixed by its
// length, so that a reader skips the fields a later writer appends.  Names
// share their leading bytes with the previous record's name, which makes a
// catalog of a deep tree a fraction of its names' total length.
#include "archive/catalog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "archive/entry_kind.h"

namespace {

// These are the file type bits of a Unix st_mode in octal; the remaining 07777 holds the
// permission, setuid, setgid and sticky bits.
constexpr uint32_t TYPE_MASK = 0170000;
constexpr uint32_t FLAG_HARDLINK = 1u << 0;

// Writes v in groups of seven bits, lowest group first, with the high bit set on every byte but
// the last. For example, 300 becomes 0xAC 0x02: the low seven bits 0x2C with the high bit added,
// then 300 >> 7 = 2. Zero still takes one byte, and the largest 64-bit value takes ten.
void put_varint(std::vector<uint8_t>* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

void put_bytes(std::vector<uint8_t>* out, const std::string& s) {
  put_varint(out, s.size());
  out->insert(out->end(), s.begin(), s.end());
}

// Folds the sign into bit 0 so that small negative numbers stay short as varints: 0, -1, 1, -2
// become 0, 1, 2, 3. The right shift yields all ones for a negative v, which inverts the doubled
// value. Without this, a time just before 1970 would take ten bytes.
uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
// Undoes zigzag: 3 gives 1 ^ -1 = -2, and 4 gives 2 ^ 0 = 2.
int64_t unzigzag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// The attribute stands on a separate declaration because GCC does not accept it in this position
// on a definition. It makes the compiler check the arguments against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 255 characters is cut, so strings of unbounded length should be joined by
  // concatenation instead, as record_problem does with a refused name.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The limits a record's other fields must keep, for the writer and the
// reader alike.  Empty when it keeps them, else why not.
std::string record_problem(const CatalogRecord& r) {
  if (r.name.empty()) return "empty name";
  if (r.name.size() > ENTRY_NAME_MAX)
    return format("name of %zu bytes exceeds %u", r.name.size(), ENTRY_NAME_MAX);
  // catalog_record_info hands the name on as a C string, where a NUL inside would silently shorten
  // it to a different name.
  if (std::memchr(r.name.data(), 0, r.name.size()) != nullptr) return "name holds a NUL byte";
  if (!entry_name_acceptable(r.name.data(), r.name.size())) return "name refused: " + r.name;
  if (r.mtime_nsec > 999999999u) return format("mtime nanoseconds %" PRIu32 " out of range", r.mtime_nsec);
  if (r.uname.size() > CATALOG_OWNER_NAME_MAX)
    return format("owner name of %zu bytes exceeds %u", r.uname.size(), CATALOG_OWNER_NAME_MAX);
  if (r.gname.size() > CATALOG_OWNER_NAME_MAX)
    return format("group name of %zu bytes exceeds %u", r.gname.size(), CATALOG_OWNER_NAME_MAX);
  if (r.target.size() > ENTRY_NAME_MAX)
    return format("target of %zu bytes exceeds %u", r.target.size(), ENTRY_NAME_MAX);
  if (std::memchr(r.target.data(), 0, r.target.size()) != nullptr) return "target holds a NUL byte";
  if (r.hardlink && r.target.empty()) return "hard link naming no file";
  if (r.place != CATALOG_PLACE_NONE && r.place != CATALOG_PLACE_BLOCK && r.place != CATALOG_PLACE_ENTRY)
    return format("unknown data place %d", r.place);
  // Block 0 can never be found, since catalog_entry_is_block accepts numbers from 1 only; the
  // index also uses 0 in a piece for an unknown block.
  if (r.place == CATALOG_PLACE_BLOCK && r.block == 0) return "data in block 0 (blocks count from 1)";
  return {};
}

// The limits a record's xattrs must keep; empty when they keep them.  A
// writer refuses a record that breaks them; a reader keeps the record
// without its xattrs (CatalogRecord::xattr_fault).
std::string xattr_problem(const CatalogRecord& r) {
  // The sum covers names and values together, so a record can break this limit although each xattr
  // keeps its own.
  uint64_t total = 0;
  for (const CatalogXattr& x : r.xattrs) {
    if (x.name.empty()) return "xattr with an empty name";
    if (x.name.size() > CATALOG_XATTR_NAME_MAX)
      return format("xattr name of %zu bytes exceeds %u", x.name.size(), CATALOG_XATTR_NAME_MAX);
    if (std::memchr(x.name.data(), 0, x.name.size()) != nullptr) return "xattr name holds a NUL byte";
    if (x.value.size() > CATALOG_XATTR_VALUE_MAX)
      return format("xattr value of %zu bytes exceeds %u", x.value.size(), CATALOG_XATTR_VALUE_MAX);
    total += x.name.size() + x.value.size();
  }
  if (total > CATALOG_XATTR_TOTAL_MAX)
    return format("xattrs of %" PRIu64 " bytes exceed %u", total, CATALOG_XATTR_TOTAL_MAX);
  return {};
}

// Reads fields from [p, end); every failure names what was being read.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  std::string why;

  bool varint(uint64_t* v, const char* what) {
    uint64_t out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) {
        why = format("%s cut short", what);
        return false;
      }
      const uint8_t b = *p++;
      // The tenth byte starts at bit 63 and has room for one bit of value, so any of its bits 1 to
      // 6 would be shifted out and lost. If it only has its continuation bit set too many, the
      // loop ends and the error below it is returned.
      if (shift == 63 && (b & 0x7e) != 0) {
        why = format("%s overflows 64 bits", what);
        return false;
      }
      out |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) {
        *v = out;
        return true;
      }
    }
    why = format("%s overflows 64 bits", what);
    return false;
  }

  bool u32(uint32_t* v, const char* what) {
    uint64_t x;
    if (!varint(&x, what)) return false;
    // Refuses a wide value instead of truncating it: 4294967296 would otherwise be read as 0,
    // which for a uid means root.
    if (x > UINT32_MAX) {
      why = format("%s %" PRIu64 " exceeds 32 bits", what, x);
      return false;
    }
    *v = static_cast<uint32_t>(x);
    return true;
  }

  // A length-prefixed string of at most `max` bytes.
  bool bytes(std::string* s, uint64_t max, const char* what) {
    uint64_t n;
    if (!varint(&n, what)) return false;
    if (n > max) {
      why = format("%s of %" PRIu64 " bytes exceeds %" PRIu64, what, n, max);
      return false;
    }
    // The length is compared with the bytes left, not added to p first, because a huge n would
    // take the pointer outside its buffer. It also comes before the copy, so a false length causes
    // no allocation.
    if (n > static_cast<uint64_t>(end - p)) {
      why = format("%s of %" PRIu64 " bytes runs past the record", what, n);
      return false;
    }
    s->assign(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
};

// The xattrs of a record, at the end of its fields.
bool parse_xattrs(Reader* in, CatalogRecord* r) {
  uint64_t count;
  if (!in->varint(&count, "xattr count")) return false;
  // Each xattr takes at least two bytes, so a count beyond the record's
  // bytes is refused before anything is reserved for it.
  if (count > static_cast<uint64_t>(in->end - in->p) / 2) {
    in->why = format("xattr count %" PRIu64 " runs past the record", count);
    return false;
  }
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    CatalogXattr x;
    if (!in->bytes(&x.name, CATALOG_XATTR_NAME_MAX, "xattr name") ||
        !in->bytes(&x.value, CATALOG_XATTR_VALUE_MAX, "xattr value"))
      return false;
    total += x.name.size() + x.value.size();
    // Checked inside the loop so that a record with many large values stops early, not after all
    // of them have been held in memory.
    if (total > CATALOG_XATTR_TOTAL_MAX) {
      in->why = format("xattrs of more than %u bytes", CATALOG_XATTR_TOTAL_MAX);
      return false;
    }
    r->xattrs.push_back(std::move(x));
  }
  return true;
}

// Parses the fields of one record (its length already read) from `in`, the
// previous record's name given for the prefix.
bool parse_record(Reader* in, const std::string& previous, CatalogRecord* r) {
  uint64_t prefix;
  if (!in->varint(&prefix, "name prefix")) return false;
  // The first record has an empty previous name, so its prefix must be 0.
  if (prefix > previous.size()) {
    in->why = format("name prefix of %" PRIu64 " bytes exceeds the previous name's %zu", prefix,
                     previous.size());
    return false;
  }
  std::string suffix;
  // The subtraction cannot wrap: prefix is at most the previous name's length, and that name
  // already passed record_problem's limit. The bound holds the joined name to ENTRY_NAME_MAX, not
  // just its suffix.
  if (!in->bytes(&suffix, ENTRY_NAME_MAX - prefix, "name")) return false;
  r->name.assign(previous, 0, prefix);
  r->name += suffix;
  uint64_t flags, place, mtime;
  if (!in->u32(&r->mode, "mode") || !in->varint(&r->size, "size") ||
      !in->varint(&mtime, "mtime") || !in->u32(&r->mtime_nsec, "mtime nanoseconds") ||
      !in->u32(&r->uid, "uid") || !in->u32(&r->gid, "gid") ||
      !in->bytes(&r->uname, CATALOG_OWNER_NAME_MAX, "owner name") ||
      !in->bytes(&r->gname, CATALOG_OWNER_NAME_MAX, "group name") ||
      !in->varint(&flags, "flags") || !in->bytes(&r->target, ENTRY_NAME_MAX, "target") ||
      !in->u32(&r->dev_major, "device major") || !in->u32(&r->dev_minor, "device minor") ||
      !in->varint(&place, "place"))
    return false;
  r->mtime = unzigzag(mtime);
  // Flag bits other than this one are ignored.
  r->hardlink = (flags & FLAG_HARDLINK) != 0;
  // Tested while still 64 bits wide, since the narrowing below could turn a value such as
  // 4294967296 into the valid place 0.
  if (place > 2) {
    in->why = format("unknown data place %" PRIu64, place);
    return false;
  }
  r->place = static_cast<int>(place);
  if (r->place == CATALOG_PLACE_BLOCK) {
    if (!in->varint(&r->block, "block") || !in->varint(&r->offset, "block offset")) return false;
    if (in->end - in->p < 32) {
      in->why = "SHA-256 cut short";
      return false;
    }
    std::memcpy(r->sha256, in->p, 32);
    in->p += 32;
  }
  // The xattrs come last: when they are malformed or break a limit, the
  // record is kept without them and says why, so that one bad attribute
  // loses no file.
  if (!parse_xattrs(in, r)) {
    // Drops the xattrs read before the fault too, so a record has either its whole set or none.
    r->xattrs.clear();
    r->xattr_fault = in->why;
    // The fault now lives in xattr_fault; the record itself goes on to succeed. The cursor may be
    // left inside the bad xattrs, which does no harm because catalog_decode moves on by the
    // record's length.
    in->why.clear();
  } else if (std::string fault = xattr_problem(*r); !fault.empty()) {
    r->xattrs.clear();
    r->xattr_fault = std::move(fault);
  }
  // Runs on the finished record because the name rules apply to the joined name; a suffix alone
  // cannot be judged.
  const std::string problem = record_problem(*r);
  if (!problem.empty()) {
    in->why = problem;
    return false;
  }
  return true;
}

}  // namespace

CatalogRecord catalog_record_from_entry(const EntryInfo* info, const uint8_t* data, uint64_t size) {
  CatalogRecord r;
  if (info->name != nullptr) r.name = info->name;
  r.mtime = info->mtime;
  const int kind = entry_kind(info);
  // The type bits as the kind reads them, so that a record of an entry from
  // a writer that stored permission bits only still says what it is.
  uint32_t type = info->mode & TYPE_MASK;
  // Other kinds keep the type bits of the stored mode.
  switch (kind) {
    case ENTRY_KIND_FILE:
    case ENTRY_KIND_HARDLINK: type = 0100000; break;
    case ENTRY_KIND_DIRECTORY: type = 0040000; break;
    default: break;
  }
  r.mode = type | (info->mode & 07777);
  switch (kind) {
    case ENTRY_KIND_FILE:
      r.size = info->data_size;
      std::memcpy(r.sha256, info->sha256, sizeof r.sha256);
      r.place = info->data_size > 0 ? CATALOG_PLACE_ENTRY : CATALOG_PLACE_NONE;
      break;
    case ENTRY_KIND_HARDLINK:
      r.hardlink = true;
      // A hard link's data is the earlier file's name, stored the same way as a symbolic link's
      // target.
      [[fallthrough]];
    case ENTRY_KIND_SYMLINK:
      if (data != nullptr) r.target.assign(reinterpret_cast<const char*>(data), size);
      break;
    case ENTRY_KIND_CHAR_DEVICE:
    case ENTRY_KIND_BLOCK_DEVICE:
      // With absent data or another length, both device numbers stay 0.
      if (data != nullptr && size == ENTRY_DEVICE_DATA_SIZE) {
        r.dev_major = get_le32(data);
        r.dev_minor = get_le32(data + 4);
      }
      break;
    default: break;
  }
  return r;
}

int catalog_encode(const std::vector<CatalogRecord>& records, std::vector<uint8_t>* out) {
  if (records.size() > CATALOG_MAX_RECORDS) return -1;
  // The catalog is built in a local buffer and appended to *out only at the end, so that a failure
  // leaves *out as it was.
  std::vector<uint8_t> data(CATALOG_MAGIC, CATALOG_MAGIC + sizeof CATALOG_MAGIC);
  put_varint(&data, records.size());
  std::vector<uint8_t> rec;
  const std::string* previous = nullptr;
  for (const CatalogRecord& r : records) {
    if (!record_problem(r).empty() || !xattr_problem(r).empty()) return -1;
    rec.clear();
    // Counts the leading bytes shared with the previous name. After "src/a.c", the name "src/b.c"
    // is stored as prefix 4 and the suffix "b.c". The count is in bytes and may split a UTF-8
    // character, which the reader joins again.
    size_t prefix = 0;
    if (previous != nullptr) {
      const size_t n = std::min(previous->size(), r.name.size());
      while (prefix < n && (*previous)[prefix] == r.name[prefix]) ++prefix;
    }
    put_varint(&rec, prefix);
    put_varint(&rec, r.name.size() - prefix);
    rec.insert(rec.end(), r.name.begin() + static_cast<std::ptrdiff_t>(prefix), r.name.end());
    put_varint(&rec, r.mode);
    put_varint(&rec, r.size);
    put_varint(&rec, zigzag(r.mtime));
    put_varint(&rec, r.mtime_nsec);
    put_varint(&rec, r.uid);
    put_varint(&rec, r.gid);
    put_bytes(&rec, r.uname);
    put_bytes(&rec, r.gname);
    put_varint(&rec, r.hardlink ? FLAG_HARDLINK : 0);
    put_bytes(&rec, r.target);
    put_varint(&rec, r.dev_major);
    put_varint(&rec, r.dev_minor);
    put_varint(&rec, static_cast<uint64_t>(r.place));
    // These fields exist only for data in blocks; the reader decides by the same place value
    // whether to expect them.
    if (r.place == CATALOG_PLACE_BLOCK) {
      put_varint(&rec, r.block);
      put_varint(&rec, r.offset);
      rec.insert(rec.end(), r.sha256, r.sha256 + sizeof r.sha256);
    }
    put_varint(&rec, r.xattrs.size());
    for (const CatalogXattr& x : r.xattrs) {
      put_bytes(&rec, x.name);
      put_bytes(&rec, x.value);
    }
    // The record is encoded on its own first because its length, itself a varint of varying size,
    // must come before it.
    put_varint(&data, rec.size());
    data.insert(data.end(), rec.begin(), rec.end());
    if (data.size() > CATALOG_MAX_DATA) return -1;
    // Points into the caller's vector, which stays unchanged during the loop, so no name is
    // copied.
    previous = &r.name;
  }
  out->insert(out->end(), data.begin(), data.end());
  return 0;
}

int catalog_decode(const uint8_t* data, uint64_t size, std::vector<CatalogRecord>* records,
                   std::string* why) {
  if (size > CATALOG_MAX_DATA) {
    *why = format("catalog of %" PRIu64 " bytes exceeds %" PRIu64, size, CATALOG_MAX_DATA);
    return -1;
  }
  if (size < sizeof CATALOG_MAGIC || std::memcmp(data, CATALOG_MAGIC, sizeof CATALOG_MAGIC) != 0) {
    *why = "bad catalog magic";
    return -1;
  }
  // The reader starts just after the magic; the size test above guarantees that those bytes exist.
  Reader in{data + sizeof CATALOG_MAGIC, data + size, {}};
  uint64_t count;
  if (!in.varint(&count, "record count")) {
    *why = in.why;
    return -1;
  }
  if (count > CATALOG_MAX_RECORDS) {
    *why = format("catalog of %" PRIu64 " records exceeds %u", count, CATALOG_MAX_RECORDS);
    return -1;
  }
  std::string previous;
  for (uint64_t i = 1; i <= count; ++i) {
    uint64_t length;
    if (!in.varint(&length, "record length")) {
      *why = format("record %" PRIu64 ": %s", i, in.why.c_str());
      return -1;
    }
    if (length > static_cast<uint64_t>(in.end - in.p)) {
      *why = format("record %" PRIu64 ": length %" PRIu64 " runs past the catalog's %td bytes left", i,
                    length, in.end - in.p);
      return -1;
    }
    // A reader confined to this record, so a wrong length in one field cannot consume bytes of the
    // next record.
    Reader rec{in.p, in.p + length, {}};
    CatalogRecord r;
    if (!parse_record(&rec, previous, &r)) {
      *why = format("record %" PRIu64 ": %s", i, rec.why.c_str());
      return -1;
    }
    in.p += length;  // past any later fields this reader does not know
    r.described = true;
    // Copied before the move below empties r; the next record's prefix refers to this name.
    previous = r.name;
    records->push_back(std::move(r));
  }
  // The count and the size must agree exactly: new fields may be added within a record, not after
  // the last one.
  if (in.p != in.end) {
    *why = format("%td bytes after the last record", in.end - in.p);
    return -1;
  }
  return 0;
}

std::string catalog_block_name(uint64_t n) { return CATALOG_BLOCK_PREFIX + std::to_string(n); }

int catalog_entry_is_block(const EntryInfo* info, uint64_t* n) {
  if (info->name == nullptr) return 0;
  // sizeof counts the terminating NUL, which is not part of the prefix.
  const size_t plen = sizeof CATALOG_BLOCK_PREFIX - 1;
  if (std::strncmp(info->name, CATALOG_BLOCK_PREFIX, plen) != 0) return 0;
  const char* digits = info->name + plen;
  // Decimal from 1, without a leading zero, within 64 bits.
  if (*digits < '1' || *digits > '9') return 0;
  uint64_t v = 0;
  for (const char* d = digits; *d != '\0'; ++d) {
    if (*d < '0' || *d > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(*d - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a digit of 5 gives
    // exactly UINT64_MAX and passes, while a 6 is refused. *n is written only once the whole name
    // has proved valid.
    if (v > (UINT64_MAX - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  *n = v;
  return 1;
}

int catalog_entry_is_catalog(const EntryInfo* info) {
  return info->name != nullptr && std::strcmp(info->name, CATALOG_ENTRY_NAME) == 0;
}
