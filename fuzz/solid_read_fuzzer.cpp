// kesto -t, -T and -x over crafted archives of solid blocks.  The input
// describes a small tree (names, kinds, sizes) and a block size, laid out as
// the writer lays it out, and then crafts it: records of the catalogs with
// sizes, offsets, block numbers and digests changed, blocks dropped or
// replaced by other bytes that still prove themselves or renamed into
// ordinary entries, bits of stored bytes flipped.  Every mode must come through; after -x, a regular file under a
// record's name holds exactly the bytes whose SHA-256 that record gives, and
// a NAME.data side file is only ever as long as its record's size.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/catalog.h"
#include "archive/checksum.h"
#include "archive/support.h"
#include "fuzz/fuzz_support.h"
#include "kesto/cli.h"
#include "kesto/modes.h"
#include "support/fixture.h"
#include "support/solid.h"

namespace {

const std::string& scratch() { return fuzz::scratch_dir("solid-fuzz"); }

const char* const NAMES[] = {"a", "b", "d/", "d/c", "d/e", "big", "l", "h", "f", "z"};

fixture::SolidNode node_of(fuzz::Reader& in) {
  fixture::SolidNode n;
  const uint8_t pick = in.u8();
  n.name = NAMES[pick % std::size(NAMES)];
  switch (in.u8() % 6) {
    case 0: n.mode = 0120777; n.target = NAMES[in.u8() % std::size(NAMES)]; break;
    case 1: n.hardlink = true; n.target = NAMES[in.u8() % std::size(NAMES)]; break;
    case 2: n.mode = 010644; break;
    default: break;
  }
  if (n.name.back() == '/') {
    n.mode = 040755;
    n.target.clear();
    n.hardlink = false;
  }
  if (n.mode == 0100644 && !n.hardlink) n.data = fixture::pseudo_random(in.u16() % 3000, in.u8());
  return n;
}

// Changes one field of one record of a catalog entry's data.
void craft_catalog(fixture::Entry* e, fuzz::Reader& in) {
  std::vector<CatalogRecord> records;
  std::string why;
  if (catalog_decode(e->data.data(), e->data.size(), &records, &why) != 0 || records.empty()) return;
  CatalogRecord& r = records[in.u8() % records.size()];
  const uint64_t v = in.u16();
  switch (in.u8() % 7) {
    case 0: r.size = v; break;
    case 1: r.offset = v; break;
    case 2: r.block = v % 8; break;
    case 3: r.sha256[v % 32] ^= 1; break;
    case 4: r.place = static_cast<int>(v % 3); break;
    case 5: r.mode = 0100644; r.hardlink = false; break;
    default: r.name = NAMES[v % std::size(NAMES)]; break;
  }
  fixture::Bytes data;
  if (catalog_encode(records, &data) == 0) e->data = data;
}

struct Expected {
  std::map<std::string, std::vector<std::vector<uint8_t>>> digests;  // by name: every record's
  std::map<std::string, uint64_t> sizes;                             // by name: the largest size
  std::map<std::string, std::vector<std::string>> links;             // hard link names: targets
};

Expected expected_of(const std::vector<fixture::Entry>& entries) {
  Expected x;
  for (const fixture::Entry& e : entries) {
    if (e.name.rfind(CATALOG_BLOCK_PREFIX, 0) == 0) continue;
    if (e.name != CATALOG_ENTRY_NAME) {
      // An ordinary entry proves its own data.
      std::vector<uint8_t> digest(32);
      sha256_buffer(e.data.data(), e.data.size(), digest.data());
      x.digests[e.name].push_back(digest);
      continue;
    }
    std::vector<CatalogRecord> records;
    std::string why;
    catalog_decode(e.data.data(), e.data.size(), &records, &why);
    for (const CatalogRecord& r : records) {
      if (r.hardlink) x.links[r.name].push_back(r.target);
      if (r.place == CATALOG_PLACE_BLOCK && r.size > 0)
        x.digests[r.name].emplace_back(r.sha256, r.sha256 + 32);
      else
        x.digests[r.name].emplace_back();  // no data: the file is empty
      x.sizes[r.name] = std::max(x.sizes[r.name], r.size);
    }
  }
  return x;
}

void check_extracted(const std::string& target, const Expected& x) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(target, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->symlink_status(ec).type() != std::filesystem::file_type::regular) continue;
    const std::string rel = it->path().lexically_relative(target).string();
    FUZZ_CHECK(rel.rfind(".kesto-tmp-", 0) != 0 && rel.find("/.kesto-tmp-") == std::string::npos,
               "temporary file left: %s", rel.c_str());
    const fixture::Bytes bytes = fixture::read_file(it->path().string());
    if (rel.size() > 5 && rel.ends_with(".data") && x.sizes.count(rel.substr(0, rel.size() - 5))) {
      FUZZ_CHECK(bytes.size() <= x.sizes.at(rel.substr(0, rel.size() - 5)), "side file %s too long",
                 rel.c_str());
      continue;
    }
    const auto found = x.digests.find(rel);
    FUZZ_CHECK(found != x.digests.end(), "extracted a file no record names: %s", rel.c_str());
    uint8_t digest[32];
    sha256_buffer(bytes.data(), bytes.size(), digest);
    bool proven = false;
    for (const auto& d : found->second)
      proven = proven || (d.empty() ? bytes.empty() : std::memcmp(d.data(), digest, 32) == 0);
    // A hard link shares the bytes of the file it names.
    const auto link = x.links.find(rel);
    if (!proven && link != x.links.end())
      for (const std::string& target : link->second)
        if (x.digests.count(target))
          for (const auto& d : x.digests.at(target))
            proven = proven || (d.empty() ? bytes.empty() : std::memcmp(d.data(), digest, 32) == 0);
    FUZZ_CHECK(proven, "%s holds %zu bytes that no record's SHA-256 proves", rel.c_str(), bytes.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  program_name = "kesto";
  crc32_init();
  fuzz::Reader in{data, size};
  fixture::SolidLayout layout;
  layout.block_size = 256 + in.u16() % 2048;
  layout.compression = in.u8() % 2 == 0 ? 0 : 1;
  layout.poly_id = in.u8() % 2 == 0 ? 0 : 0x0001;
  std::vector<fixture::SolidNode> nodes;
  const int count = 1 + in.u8() % 8;
  for (int i = 0; i < count; ++i) nodes.push_back(node_of(in));
  std::vector<fixture::Entry> entries = fixture::solid_entries(nodes, layout);
  // The crafts, each on an entry the input picks.
  const int crafts = in.u8() % 4;
  for (int i = 0; i < crafts && !entries.empty(); ++i) {
    const size_t at = in.u8() % entries.size();
    fixture::Entry& e = entries[at];
    switch (in.u8() % 5) {
      case 0: craft_catalog(&e, in); break;
      case 1: e.data = fixture::pseudo_random(e.data.size(), in.u8()); break;  // proves itself
      case 2: e.name = "renamed-" + std::to_string(i); break;  // now an ordinary entry
      case 3: entries.erase(entries.begin() + static_cast<long>(at)); break;
      default: e.data_size = in.u16(); break;  // a header that lies
    }
  }
  fixture::Built built = fixture::build_archive(entries);
  const int flips = in.u8() % 3;
  for (int i = 0; i < flips && !built.entries.empty(); ++i) {
    const fixture::Placed& p = built.entries[in.u8() % built.entries.size()];
    if (p.stored_size > 0) fixture::flip_bit(built.bytes, p, in.u16() % p.stored_size, in.u8() % 8);
  }
  const std::string root = scratch();
  const std::string archive = root + "/a.kesto";
  const std::string target = root + "/out";
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  std::filesystem::create_directories(target);
  fixture::write_file(archive, built.bytes);

  for (int mode : {KESTO_LIST, KESTO_TEST, KESTO_EXTRACT}) {
    KestoOptions opts{};
    opts.mode = mode;
    opts.archive_path = archive.c_str();
    opts.directory = target.c_str();
    opts.threads = 1 + (size & 1) * 2;
    opts.quiet = 1;
    opts.filter = TimeFilter{-1, -1, 0};
    if (mode == KESTO_LIST) list_archive(&opts);
    if (mode == KESTO_TEST) test_archive(&opts);
    if (mode == KESTO_EXTRACT) extract_archive(&opts);
  }
  check_extracted(target, expected_of(entries));
  return 0;
}
