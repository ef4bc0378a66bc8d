/*
 * Looks at a finished archive by the names it holds and can rewrite it without its catalogs. The
 * fixture's raw reader splits the archive into entries, and only catalogs are decoded further,
 * through the library's header reader and entry decoder. Recovery records are skipped when listing
 * and refused when rewriting.
 */
#include "support/stored.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "archive/catalog.h"
#include "archive/entry_codec.h"
#include "archive/format.h"

namespace fixture {

namespace {

constexpr const char RECORD_NAME[] = "./kesto-recovery-record";

// The decoded data of one parsed entry, its header read by the library.
bool entry_data(const RawEntry& e, Bytes* out) {
  // The library reads a header from a stream, so header and name are joined as they lie in the
  // archive and opened as a memory file.
  Bytes head = e.header;
  head.insert(head.end(), e.name.begin(), e.name.end());
  FILE* f = fmemopen(head.data(), head.size(), "rb");
  if (f == nullptr) return false;
  EntryInfo info{};
  const int status = read_entry_header(f, &info);
  std::fclose(f);
  if (status != 0) return false;
  uint8_t* data = nullptr;
  uint64_t size = 0;
  int32_t corrected = 0;
  const int decoded = decode_entry_info(&info, e.stored.data(), &data, &size, &corrected);
  // The name is released whether or not decoding worked; the data only after success.
  std::free(info.name);
  if (decoded != 0) return false;
  out->assign(data, data + size);
  std::free(data);
  return true;
}

}  // namespace

std::vector<std::string> stored_names(const Bytes& archive) {
  RawArchive raw;
  std::string why;
  if (!parse_archive(archive, &raw, &why)) {
    ADD_FAILURE() << why;
    return {};
  }
  std::vector<std::string> entries, records;
  bool catalogs = false;
  for (const RawEntry& e : raw.entries) {
    if (e.name == RECORD_NAME) continue;
    if (e.name != CATALOG_ENTRY_NAME) {
      entries.push_back(e.name);
      continue;
    }
    catalogs = true;
    Bytes data;
    std::vector<CatalogRecord> decoded;
    if (!entry_data(e, &data) || catalog_decode(data.data(), data.size(), &decoded, &why) != 0) {
      ADD_FAILURE() << "catalog at " << e.offset << ": " << why;
      return {};
    }
    for (const CatalogRecord& r : decoded) records.push_back(r.name);
  }
  // Once a catalog is seen, its records alone are the answer and block names are dropped. The
  // flag, not an empty list, decides, so a catalog without records yields no names.
  return catalogs ? records : entries;
}

std::vector<RawEntry> file_entries(const Bytes& archive) {
  RawArchive raw;
  std::string why;
  EXPECT_TRUE(parse_archive(archive, &raw, &why)) << why;
  std::vector<RawEntry> out;
  for (RawEntry& e : raw.entries)
    if (e.name != RECORD_NAME && e.name != CATALOG_ENTRY_NAME) out.push_back(std::move(e));
  return out;
}

void drop_catalogs(const std::string& path) {
  const Bytes archive = read_file(path);
  RawArchive raw;
  std::string why;
  ASSERT_TRUE(parse_archive(archive, &raw, &why)) << why;
  Bytes out = raw.header;
  for (const RawEntry& e : raw.entries) {
    // Both assertions return before the write, so a refused archive stays as it was on disk.
    ASSERT_NE(e.name, RECORD_NAME) << path << " has a recovery record";
    if (e.name == CATALOG_ENTRY_NAME) continue;
    out.insert(out.end(), e.header.begin(), e.header.end());
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.stored.begin(), e.stored.end());
  }
  // The end marker, two zero bytes where another entry's name length would stand; the parsed
  // entries do not include it.
  out.push_back(0);
  out.push_back(0);
  write_file(path, out);
}

}  // namespace fixture
