// The recovery record reader, checker and repair on crafted input.  The first
// byte chooses the form:
//   even: the input is a whole file; whatever record is found must describe
//         stripes of at most 255 blocks, offsets inside the covered bytes, and
//         a repair must never change a block that matches its CRC;
//   odd:  a record is written over the input's bytes, then damaged as the
//         rest of the input says (zeroed runs, flipped bits); when the check
//         says every stripe is within reach, the repair must give back the
//         covered bytes byte for byte.
#include <algorithm>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "archive/recovery.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;

struct MemFd {
  int fd = memfd_create("recovery", 0);
  ~MemFd() { close(fd); }
};

Bytes contents(int fd) {
  Bytes b(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
  if (!b.empty() && pread(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) b.clear();
  return b;
}

void set(int fd, const Bytes& b) {
  if (ftruncate(fd, 0) != 0 || (!b.empty() && pwrite(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())))
    std::abort();
}

// Loads, checks and repairs file; the repaired file (with its end marker) or
// nothing when no record was found.  *within: every stripe within reach.
Bytes load_check_repair(const Bytes& file, bool* within, Bytes* bad_mask) {
  MemFd in, out;
  set(in.fd, file);
  RecoveryRecord rec;
  const int found = recovery_load(in.fd, file.size(), &rec);
  FUZZ_CHECK(found >= 0, "load failed on a memory file");
  if (found == 0) return {};
  const RecoveryGeometry& g = rec.geo;
  FUZZ_CHECK(g.stripes >= 1 && g.stripes <= g.data_blocks, "stripes %u for %llu blocks", g.stripes,
             static_cast<unsigned long long>(g.data_blocks));
  for (uint32_t s = 0; s < std::min<uint32_t>(g.stripes, 4); ++s)
    FUZZ_CHECK(recovery_stripe_data(&g, s) + recovery_stripe_parity(&g, s) <= 255, "stripe %u too long", s);
  for (size_t i = 0; i < rec.entry_offsets.size(); ++i) {
    FUZZ_CHECK(rec.entry_offsets[i] < g.covered_size, "offset past the covered bytes");
    FUZZ_CHECK(i == 0 || rec.entry_offsets[i] >= rec.entry_offsets[i - 1], "offsets out of order");
  }
  RecoveryDamage damage;
  FUZZ_CHECK(recovery_check(in.fd, file.size(), &rec, 1, &damage) == 0, "check failed");
  if (rec.displacement != 0) return {};  // stale: nothing is rebuilt from it
  *within = damage.unrepairable_stripes == 0;
  RecoveryRepair result;
  FUZZ_CHECK(recovery_repair(in.fd, file.size(), &rec, &damage, out.fd, 1, &result) == 0, "repair failed");
  Bytes repaired = contents(out.fd);
  repaired.insert(repaired.end(), {0, 0});
  // Covered blocks that matched their CRCs are copied unchanged.
  bad_mask->assign(g.data_blocks, 0);
  for (uint64_t b : damage.bad_blocks)
    if (b < g.data_blocks) (*bad_mask)[b] = 1;
  for (uint64_t b = 0; b < g.data_blocks; ++b) {
    if ((*bad_mask)[b]) continue;
    const uint64_t from = b * 4096, to = std::min<uint64_t>(from + 4096, g.covered_size);
    if (to > file.size()) continue;
    FUZZ_CHECK(repaired.size() >= to && std::equal(file.begin() + from, file.begin() + to, repaired.begin() + from),
               "intact block %llu changed", static_cast<unsigned long long>(b));
  }
  return repaired;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const uint8_t form = in.u8();
  bool within = false;
  Bytes mask;
  if ((form & 1) == 0) {
    const Bytes file(in.data, in.data + in.size);
    load_check_repair(file, &within, &mask);
    return 0;
  }
  // A protected file: the input's bytes as covered data, with entry offsets.
  const int percent = 1 + in.u8() % 40;
  const size_t covered = 16 + in.u16() % 20000;
  const uint8_t damage_count = in.u8() % 8;
  std::vector<std::pair<uint32_t, uint32_t>> damage(damage_count);
  for (auto& d : damage) d = {in.u32(), in.u16()};
  Bytes file(covered);
  for (size_t i = 0; i < covered; ++i) file[i] = static_cast<uint8_t>(in.size ? in.u8() : i * 131 + 7);
  std::vector<uint64_t> offsets;
  for (uint64_t o = 16; o < covered; o += 100 + (o * 7919) % 5000) offsets.push_back(o);
  MemFd f;
  set(f.fd, file);
  FUZZ_CHECK(recovery_write(f.fd, covered, offsets, percent, 12345, 1 + form % 3) == 0, "write failed");
  Bytes good = contents(f.fd);
  good.insert(good.end(), {0, 0});
  Bytes bad = good;
  for (const auto& [at, what] : damage) {
    const size_t pos = at % bad.size();
    if (what & 1) {
      bad[pos] ^= static_cast<uint8_t>(1u << ((what >> 1) % 8));
    } else {
      std::fill(bad.begin() + static_cast<long>(pos), bad.begin() + static_cast<long>(std::min<size_t>(bad.size(), pos + (what >> 1) % 9000)), 0);
    }
  }
  const Bytes repaired = load_check_repair(bad, &within, &mask);
  // Within reach, every covered byte comes back (the record's own bytes are
  // rebuilt too unless both copies of a piece of its metadata were lost).
  if (!repaired.empty() && within)
    FUZZ_CHECK(repaired.size() >= covered && std::equal(good.begin(), good.begin() + static_cast<long>(covered), repaired.begin()),
               "damage within reach not repaired (%zu bytes)", good.size());
  return 0;
}
