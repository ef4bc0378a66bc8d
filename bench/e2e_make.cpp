// Archives for the end-to-end runs of bench/e2e.sh, from a fixed seed:
//
//   e2e_make raw  <out.kesto> <MiB> <seed>   entries of 200 KiB .. 6 MiB of
//                                            incompressible data, level 4
//   e2e_make lzip <out.kesto> <MiB> <seed> <members.lz>
//                                            the same sizes of text-like data
//                                            as lzip members, level 4; the
//                                            members also go, concatenated,
//                                            to members.lz
//   e2e_make one  <out.kesto> <MiB> <seed>   one entry of that much
//                                            incompressible data, level 4
//   e2e_make damage <in.kesto> <out.kesto>   a copy with one bit inverted in
//                                            every codeword of every entry
//
// Each prints the largest stored entry size S in bytes on standard output.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "archive/format.h"
#include "bch/encoder.h"
#include "bch/registry.h"

namespace {

// Ends the process with status 1, so callers can use a checked pointer or result straight after
// the call without a failure path of their own.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "e2e_make: %s\n", what);
  std::exit(1);
}

// Words from a small vocabulary: compresses to about a third, like text.
void fill_text(std::mt19937_64& rng, std::vector<uint8_t>& out) {
  static const char* words[] = {"archive ", "entry ",  "codeword ", "parity ", "heal ",
                                "scrub ",   "member ", "stream ",   "block ",  "error ",
                                "bit ",     "chunk ",  "the ",      "of ",     "and\n"};
  size_t pos = 0;
  while (pos < out.size()) {
    const char* w = words[rng() % 15];
    // Each write tests pos again, so out is filled to its exact size and the last word is cut off
    // where the buffer ends.
    for (; *w && pos < out.size(); ++w) out[pos++] = static_cast<uint8_t>(*w);
    if (rng() % 8 == 0 && pos < out.size()) out[pos++] = static_cast<uint8_t>('0' + rng() % 10);
  }
}

// Builds each entry in memory as data, then blob (the data itself, or its lzip member), then
// stored bytes with parity, and writes header and stored bytes in turn. The members path is read
// only in lzip mode, where it must not be null.
int make(const char* mode, const char* path, uint64_t mib, uint64_t seed, const char* members) {
  const bool lz = std::strcmp(mode, "lzip") == 0;
  const bool one = std::strcmp(mode, "one") == 0;
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) fail("cannot create the archive");
  FILE* m = lz ? std::fopen(members, "wb") : nullptr;
  if (lz && m == nullptr) fail("cannot create the members file");
  write_archive_header(f, 0, ARCHIVE_VERSION);
  std::mt19937_64 rng(seed);
  uint64_t total = 0, largest = 0;
  // total counts bytes before compression and the last size is clipped to what is left, so the
  // loop ends at exactly the requested amount. Zero MiB gives an archive without entries and
  // prints 0.
  for (int i = 0; total < (mib << 20); ++i) {
    // The draw gives 200 to 6143 KiB, as rng() % 5944 is at most 5943; only the clipped last entry
    // can be smaller. In one mode the first entry takes everything and the loop runs once.
    const uint64_t size =
        one ? mib << 20 : std::min((mib << 20) - total, (200 + rng() % (6 * 1024 - 200)) << 10);
    std::vector<uint8_t> data(size);
    if (lz) {
      fill_text(rng, data);
    } else {
      for (auto& b : data) b = static_cast<uint8_t>(rng());
    }
    EntryInfo info{};
    uint8_t* member = nullptr;
    uint64_t blob_size = size;
    const uint8_t* blob = data.data();
    if (lz) {
      // On success blob_size becomes the compressed size, which the code choice, the CRC-16 and
      // the header below depend on. member stays null in the other modes, where the later free
      // does nothing.
      if (compress_blob(data.data(), size, 1, &member, &blob_size) != 0) fail("lzlib failed");
      blob = member;
      std::fwrite(member, 1, blob_size, m);
    }
    const BchPoly* poly = bch_pick_poly(blob_size, 8);
    if (poly == nullptr) poly = bch_largest_poly(8);
    std::vector<uint8_t> stored(bch_encoded_size(blob_size, poly));
    // The header records stored.size(), so the encoder has to produce exactly the size computed
    // beforehand.
    if (bch_encode_blob(blob, blob_size, poly, stored.data()) != stored.size()) fail("encode");
    std::string name = "data/part" + std::to_string(i) + (lz ? ".txt" : ".bin");
    // info only borrows the string's buffer, so name has to stay alive and unchanged until the
    // header is written.
    info.name = name.data();
    info.flags = entry_with_poly_id(ENTRY_FLAG_ECC | (lz ? 1u : 0u), poly->id);
    info.data_size = size;
    info.blob_size = blob_size;
    info.stored_size = stored.size();
    // The SHA-256 covers the data before compression, while the CRC-16 below covers the blob; they
    // span the same bytes only when nothing was compressed.
    sha256_buffer(data.data(), size, info.sha256);
    info.mode = 0100644;
    // A constant time keeps the headers identical between runs with the same seed.
    info.mtime = 1700000000;
    info.crc16 = crc16_compute(blob, blob_size);
    if (write_entry_header(f, &info) != 0) fail("cannot write a header");
    std::fwrite(stored.data(), 1, stored.size(), f);
    std::free(member);
    total += size;
    largest = std::max<uint64_t>(largest, stored.size());
  }
  std::fputc(0, f);
  std::fputc(0, f);
  if (std::fclose(f) != 0 || (m && std::fclose(m) != 0)) fail("write failed");
  std::printf("%llu\n", static_cast<unsigned long long>(largest));
  return 0;
}

// Copies the archive entry by entry and leaves the sizes and checksums in the headers as they
// were, so these still describe the undamaged content.
int damage(const char* in_path, const char* out_path) {
  FILE* in = std::fopen(in_path, "rb");
  FILE* out = std::fopen(out_path, "wb");
  if (in == nullptr || out == nullptr) fail("cannot open the archives");
  int version = 0;
  uint32_t archive_info = 0;
  if (read_archive_header(in, &version, &archive_info) != 0) fail("not an archive");
  write_archive_header(out, archive_info, static_cast<uint8_t>(version));
  uint64_t largest = 0;
  for (;;) {
    EntryInfo info{};
    const int rc = read_entry_header(in, &info);
    if (rc == 1) break;  // end marker
    if (rc != 0) fail("bad entry header");
    std::vector<uint8_t> stored(info.stored_size);
    if (std::fread(stored.data(), 1, stored.size(), in) != stored.size()) fail("truncated");
    const BchPoly* poly = bch_poly_by_id(entry_poly_id(info.flags));
    if ((info.flags & ENTRY_FLAG_ECC) && poly != nullptr) {
      const uint64_t k = bch_data_bytes(poly), step = k + bch_parity_bytes(poly);
      // Seeding from the stored size makes the damage repeatable without a seed argument.
      std::mt19937_64 rng(info.stored_size);
      // at walks the stored bytes and done the blob bytes. With k = 100, 20 parity bytes and a
      // blob of 250, at takes 0, 120 and 240, and len is 100, 100 and 50.
      for (uint64_t at = 0, done = 0; done < info.blob_size; at += step, done += k) {
        const uint64_t len = std::min(k, info.blob_size - done);
        // Values below 8 * len hit the data and the rest hit the parity, so both kinds of error
        // occur.
        const uint64_t q = rng() % (8 * len + poly->parity_bits);
        // Bits count from the top of each byte: q = 13 selects byte 1 and mask 0x80 >> 5 = 0x04.
        stored[at + q / 8] ^= static_cast<uint8_t>(0x80u >> (q % 8));
      }
    }
    write_entry_header(out, &info);
    std::fwrite(stored.data(), 1, stored.size(), out);
    largest = std::max<uint64_t>(largest, stored.size());
    // Unlike in make, the name here is a heap block obtained while reading the header, and it is
    // released once the copy is written.
    std::free(info.name);
  }
  std::fputc(0, out);
  std::fputc(0, out);
  if (std::fclose(out) != 0) fail("write failed");
  std::fclose(in);
  std::printf("%llu\n", static_cast<unsigned long long>(largest));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  crc32_init();
  if (argc == 4 && std::strcmp(argv[1], "damage") == 0) return damage(argv[2], argv[3]);
  // lzip needs exactly six arguments because make opens the members path; raw and one ignore a
  // sixth.
  if (argc >= 5 && (std::strcmp(argv[1], "raw") == 0 || std::strcmp(argv[1], "one") == 0 ||
                    (std::strcmp(argv[1], "lzip") == 0 && argc == 6)))
    return make(argv[1], argv[2], std::strtoull(argv[3], nullptr, 10),
                std::strtoull(argv[4], nullptr, 10), argc == 6 ? argv[5] : nullptr);
  std::fprintf(stderr,
               "usage: e2e_make raw|one <out> <MiB> <seed> | lzip <out> <MiB> <seed> <members.lz> | "
               "damage <in> <out>\n");
  return 1;
}
