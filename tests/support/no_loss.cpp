// The no-loss check of a heal run; see no_loss.h.
#include "support/no_loss.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "archive/scan.h"
#include "bch/decoder.h"
#include "bch/registry.h"

namespace fixture {

namespace {

constexpr uint32_t FLAG_ECC = 1u << 18;
// The bits a heal may change in the flag word. The id's high byte sits in bits 24..31 and its low
// byte in bits 8..15, so flags 0x12043400 carry the ECC flag and id 0x1234.
constexpr uint32_t LAYER_BITS = FLAG_ECC | 0xff00ff00u;  // ECC flag and both poly id bytes

// The directory whose leftovers are looked for: "a.kesto" gives ".", "/a.kesto" gives "/",
// "/tmp/a.kesto" gives "/tmp".
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool scans(const std::string& path) {
  int version = 0;
  uint32_t info = 0;
  int64_t length = 0;
  int64_t end = 0;
  // Zeroed first because the index is freed after a failed scan as well as a good one.
  ArchiveIndex index{};
  const int r = scan_archive(path.c_str(), &version, &info, &length, &index, &end);
  free_archive_index(&index);
  return r == 0;
}

// The scanner takes a path, so the bytes go into a new directory of their own, where the file
// cannot be counted among the temporary files beside the target.
bool bytes_scan(const Bytes& bytes) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/input.kesto";
  write_file(path, bytes);
  const bool ok = scans(path);
  remove_tree(dir);
  return ok;
}

uint16_t poly_id_of(uint32_t flags) {
  return static_cast<uint16_t>(((flags >> 24) & 0xffu) << 8 | ((flags >> 8) & 0xffu));
}

// A re-encoded entry: only the layer changed and the data is intact.
testing::AssertionResult reencoded_faithfully(const RawEntry& in, const RawEntry& out) {
  auto fail = [&](const std::string& why) {
    return testing::AssertionFailure() << "entry " << in.name << ": " << why;
  };
  // Header bytes: name_len 0..1, flags 2..5, data_size 6..13, stored_size
  // 14..21, then blob_size, sha256, mode, mtime, crc16 up to 75.
  if (std::memcmp(&in.header[0], &out.header[0], 2) != 0) return fail("name length changed");
  if (std::memcmp(&in.header[6], &out.header[6], 8) != 0) return fail("data_size changed");
  // These 54 bytes run from blob_size through crc16. The header CRC-32 in bytes 76..79 is left out
  // because it must change whenever the flags or stored_size do.
  if (std::memcmp(&in.header[22], &out.header[22], 76 - 22) != 0)
    return fail("a field after stored_size changed");
  if ((in.flags & ~LAYER_BITS) != (out.flags & ~LAYER_BITS)) return fail("flag bits changed");

  Bytes blob;
  if (out.flags & FLAG_ECC) {
    const BchPoly* poly = bch_poly_by_id(poly_id_of(out.flags));
    if (poly == nullptr) return fail("ECC set with an unknown poly id");
    // Ties blob_size to the stored bytes before it is used to size the decode buffer.
    if (bch_encoded_size(out.blob_size, poly) != out.stored_size)
      return fail("stored_size is not the encoded size of blob_size");
    // One spare byte keeps the output pointer real when blob_size is 0; the resize after decoding
    // drops it.
    blob.assign(out.blob_size + 1, 0);
    // Starting at -1 makes a decoder that never reports a count fail the test for 0 below.
    int32_t corrected = -1;
    if (bch_decode_blob(out.stored.data(), out.stored.size(), out.blob_size, poly, blob.data(),
                        &corrected) != 0)
      return fail("new layer does not decode");
    // A freshly written layer must need no correction at all; errors that the code could still
    // repair count as a failure here.
    if (corrected != 0) return fail("new layer is not clean");
    blob.resize(out.blob_size);
  } else {
    if (poly_id_of(out.flags) != 0) return fail("poly id bytes left without ECC");
    if (out.stored_size != out.blob_size) return fail("stored_size != blob_size without ECC");
    blob = out.stored;
  }

  Bytes data;
  // A non-zero low flag byte marks a compressed blob. The decompressor's buffer is copied and then
  // freed, so the later returns have nothing to release.
  if ((out.flags & 0xffu) != 0) {
    uint8_t* plain = nullptr;
    uint64_t size = 0;
    if (decompress_blob(blob.data(), blob.size(), &plain, &size) != 0)
      return fail("blob does not decompress");
    data.assign(plain, plain + size);
    std::free(plain);
  } else {
    data = blob;
  }
  // data_size and the digest were already found equal in both headers, so passing these two checks
  // also proves the output holds the data that the input's header promised.
  if (data.size() != out.data_size) return fail("data size differs from data_size");
  uint8_t digest[32];
  sha256_buffer(data.data(), data.size(), digest);
  if (std::memcmp(digest, out.sha256, 32) != 0) return fail("SHA-256 of the data differs");
  return testing::AssertionSuccess();
}

}  // namespace

// Parses both archives with the fixture's own reader, then pairs entries by position, so a
// reordered, dropped or added entry fails even when its data is intact.
testing::AssertionResult heal_preserves_entries(const Bytes& before, const Bytes& after) {
  RawArchive a;
  RawArchive b;
  std::string why;
  if (!parse_archive(before, &a, &why)) return testing::AssertionFailure() << "input: " << why;
  if (!parse_archive(after, &b, &why)) return testing::AssertionFailure() << "output: " << why;
  // Magic, version and archive_info carry over; the reserved bytes are written as 0.
  if (std::memcmp(a.header.data(), b.header.data(), 5) != 0 ||
      std::memcmp(&a.header[6], &b.header[6], 4) != 0)
    return testing::AssertionFailure() << "archive header changed";
  // Must come before the loop, which indexes both lists by the input's count.
  if (a.entries.size() != b.entries.size())
    return testing::AssertionFailure()
           << "entry count " << a.entries.size() << " became " << b.entries.size();
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const RawEntry& in = a.entries[i];
    const RawEntry& out = b.entries[i];
    if (in.name != out.name)
      return testing::AssertionFailure()
             << "entry " << i << " is " << out.name << ", was " << in.name;
    // An unchanged entry is accepted without decoding. A damaged entry that cannot be decoded
    // therefore passes when it is carried over byte for byte, but fails if it was rewritten.
    if (in.header == out.header && in.stored == out.stored) continue;
    const testing::AssertionResult ok = reencoded_faithfully(in, out);
    if (!ok) return ok;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult check_no_loss(const HealRun& run) {
  const bool in_place = run.target == run.source;
  const std::string dir = dir_of(run.target);
  const std::vector<std::string> temps = names_with_prefix(dir, ".kesto-tmp-");
  // Status 3 is ambiguous: it counts as a success only when the input scans, otherwise the run is
  // held to the rules for failures. The extra scan runs for status 3 alone.
  const bool success = run.status == 0 || (run.status == 3 && bytes_scan(run.source_before));

  // Holds for every exit status. In place, the source is the target and is judged by the branches
  // below.
  if (!in_place && read_file(run.source) != run.source_before)
    return testing::AssertionFailure() << "the source archive changed";

  if (success) {
    if (!temps.empty()) return testing::AssertionFailure() << "temporary file left: " << temps[0];
    if (!scans(run.target)) return testing::AssertionFailure() << "the output does not scan";
    return heal_preserves_entries(run.source_before, read_file(run.target));
  }

  // A status 3 that gets here belongs to an input that does not scan. A child killed by a signal
  // has status -1 and is rejected.
  if (run.status != 1 && run.status != 2 && run.status != 3)
    return testing::AssertionFailure() << "unexpected exit status " << run.status;
  // The three cases of a failed run: in place the archive must be unchanged, an existing target
  // must keep its bytes, and a target that did not exist must still not exist.
  if (in_place) {
    if (read_file(run.source) != run.source_before)
      return testing::AssertionFailure() << "a failed run changed the archive";
  } else if (run.target_before) {
    if (read_file(run.target) != *run.target_before)
      return testing::AssertionFailure() << "a failed run changed the target";
  } else if (file_exists(run.target)) {
    return testing::AssertionFailure() << "a failed run created the target";
  }
  if (!run.kept_temp) {
    if (!temps.empty()) return testing::AssertionFailure() << "temporary file left: " << temps[0];
    return testing::AssertionSuccess();
  }
  // Exactly one file may remain. None would mean the result was lost, and with two it would be
  // unclear which one to check.
  if (temps.size() != 1)
    return testing::AssertionFailure() << temps.size() << " temporary files instead of the kept one";
  const std::string kept = dir + "/" + temps[0];
  if (!scans(kept)) return testing::AssertionFailure() << "the kept temporary file does not scan";
  return heal_preserves_entries(run.source_before, read_file(kept));
}

RunResult run_in_place_checked(const std::vector<std::string>& argv, const std::string& archive,
                               const RunOptions& options) {
  // The bytes must be read before the program runs, since the run may replace the file.
  // target_before stays unset because the in-place case does not consult it, and kept_temp stays
  // false, so any leftover temporary file fails.
  HealRun run;
  run.source = archive;
  run.source_before = read_file(archive);
  run.target = archive;
  RunResult r = run_program(argv, options);
  run.status = r.status;
  // A non-fatal check, so the caller still gets the run's result; the tool's stderr is attached to
  // the failure.
  EXPECT_TRUE(check_no_loss(run)) << r.err;
  return r;
}

}  // namespace fixture
