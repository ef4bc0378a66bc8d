// bch_decode_codeword and bch_decode_blob over arbitrary bytes, with any
// registry code and length.  Half of the inputs are taken as received words
// as they are; the other half are encoded first and then have chosen bits
// inverted, so that the decoder's success paths are reached as often as its
// refusals.  Whenever a decode succeeds, its output is encoded again: the
// codeword must lie within t bit flips of what was received, and the count
// the decoder reported must be exactly that distance.  With at most t
// inverted bits the decode must succeed and give back the original data.
#include <algorithm>
#include <set>

#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/registry.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;

// Inverts the bits of `positions` (numbered over the codeword bits, skipping
// the padding of each codeword's last parity byte) in a protected blob.
struct Layout {
  std::vector<uint64_t> offset, len;  // per codeword: stored offset, data bytes
};

Layout layout_of(uint64_t L, const BchPoly* poly) {
  Layout l;
  const uint64_t k = bch_data_bytes(poly);
  const uint64_t pb = bch_parity_bytes(poly);
  if (L == 0) {
    l.offset.push_back(0);
    l.len.push_back(0);
    return l;
  }
  for (uint64_t done = 0, off = 0; done < L;) {
    const uint64_t s = std::min(k, L - done);
    l.offset.push_back(off);
    l.len.push_back(s);
    off += s + pb;
    done += s;
  }
  return l;
}

// The registry is ordered by m, so the codes of m <= 16 come first.
size_t small_code_count() {
  static const size_t count = [] {
    size_t c = 0;
    while (c < PolyRegistry.size() && PolyRegistry[c].m <= 16) ++c;
    return c;
  }();
  return count;
}

void flip(uint8_t* word, uint64_t bit) { word[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8)); }

// Checks a successful decode of `received` (a protected blob of L data bytes)
// that gave `out` and `corrected`.
void check_success(const uint8_t* received, const uint8_t* out, uint64_t L, const BchPoly* poly,
                   int32_t corrected) {
  const uint64_t size = bch_encoded_size(L, poly);
  Bytes again(size);
  FUZZ_CHECK(bch_encode_blob(out, L, poly, again.data()) == size, "re-encoding failed");
  const Layout l = layout_of(L, poly);
  const uint64_t pb = bch_parity_bytes(poly);
  uint64_t total = 0;
  for (size_t c = 0; c < l.offset.size(); ++c) {
    const uint64_t bits = 8 * l.len[c] + poly->parity_bits;
    const uint64_t d = fuzz::bit_distance(received + l.offset[c], again.data() + l.offset[c], bits);
    FUZZ_CHECK(d <= poly->t, "codeword %zu of a decoded blob is %llu flips away (t=%u, id %04x)",
               c, static_cast<unsigned long long>(d), unsigned{poly->t}, unsigned{poly->id});
    total += d;
    (void)pb;
  }
  FUZZ_CHECK(static_cast<uint64_t>(corrected) == total, "reported %d corrected bits, distance %llu",
             corrected, static_cast<unsigned long long>(total));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const uint8_t mode = in.u8();
  // Codes of m above 16 need fields of up to 2^22 elements, rebuilt at
  // every change of m; one input in eight asks for them, the others stay
  // with the codes whose fields are quick to build.
  const uint8_t pick = in.u8();
  const BchPoly* poly = &PolyRegistry[pick % BCH_POLY_COUNT];
  if ((pick & 0xe0) != 0xe0) poly = &PolyRegistry[pick % small_code_count()];
  const uint64_t k = bch_data_bytes(poly);
  const uint64_t pb = bch_parity_bytes(poly);
  const bool blob = (mode & 1) != 0;
  const bool constructed = (mode & 2) != 0;

  if (!constructed) {
    // The rest of the input is the received word; its length either fits
    // the chosen data length or is arbitrary.
    const uint16_t choice = in.u16();
    Bytes word = in.rest();
    uint64_t len = 0;
    if (blob) {
      len = (mode & 4) ? choice : word.size();
      // The data length whose encoded size is the word's size, when one exists.
      if ((mode & 4) == 0) {
        while (len > 0 && bch_encoded_size(len, poly) > word.size()) --len;
      }
      Bytes out(len + 1);
      int32_t total = -1;
      const int r = bch_decode_blob(word.data(), word.size(), len, poly, out.data(), &total);
      FUZZ_CHECK(r == 0 || r == -1, "bch_decode_blob gave %d", r);
      if (r == 0) {
        FUZZ_CHECK(word.size() == bch_encoded_size(len, poly), "decoded a blob of the wrong size");
        check_success(word.data(), out.data(), len, poly, total);
      } else {
        FUZZ_CHECK(total == 0, "a failed blob decode reported %d bits", total);
      }
    } else {
      len = (mode & 4) ? choice % (k + 1) : (word.size() >= pb ? std::min(word.size() - pb, k) : 0);
      Bytes out(len + 1, 0xa5);
      const Bytes untouched = out;
      int32_t corrected = -1;
      const int r = bch_decode_codeword(word.data(), word.size(), len, poly, out.data(), &corrected);
      FUZZ_CHECK(r == 0 || r == -1, "bch_decode_codeword gave %d", r);
      if (r == 0) {
        FUZZ_CHECK(word.size() == len + pb, "decoded a codeword of the wrong size");
        check_success(word.data(), out.data(), len, poly, corrected);
      } else {
        FUZZ_CHECK(out == untouched, "a refused codeword wrote to the output");
      }
    }
    return 0;
  }

  // Constructed: data, encoded, then up to 2t + 2 inverted bits.
  const uint64_t len = blob ? in.u16() % 2048 : in.u16() % (k + 1);
  const int flips = in.u8() % (2 * poly->t + 3);
  std::vector<uint64_t> picks;
  for (int i = 0; i < flips; ++i) picks.push_back(in.u32());
  Bytes plain = in.take(len);
  plain.resize(len, 0x5a);

  const uint64_t stored = bch_encoded_size(len, poly);
  Bytes word(stored);
  FUZZ_CHECK(bch_encode_blob(plain.data(), len, poly, word.data()) == stored, "encoding failed");

  // Positions over the codeword bits of the whole blob, per codeword.
  const Layout l = layout_of(len, poly);
  uint64_t all_bits = 0;
  for (uint64_t s : l.len) all_bits += 8 * s + poly->parity_bits;
  std::vector<std::set<uint64_t>> per(l.len.size());
  for (uint64_t p : picks) {
    uint64_t q = p % all_bits;
    size_t c = 0;
    while (q >= 8 * l.len[c] + poly->parity_bits) q -= 8 * l.len[c++] + poly->parity_bits;
    if (per[c].insert(q).second) flip(word.data() + l.offset[c], q);
  }
  bool within_t = true;
  uint64_t flipped = 0;
  for (const auto& s : per) {
    within_t = within_t && s.size() <= poly->t;
    flipped += s.size();
  }

  Bytes out(len + 1);
  int32_t corrected = -1;
  int r;
  if (blob) {
    r = bch_decode_blob(word.data(), word.size(), len, poly, out.data(), &corrected);
  } else {
    r = bch_decode_codeword(word.data(), word.size(), len, poly, out.data(), &corrected);
  }
  FUZZ_CHECK(r == 0 || r == -1, "decode gave %d", r);
  if (within_t) {
    FUZZ_CHECK(r == 0, "%llu flips within t=%u not corrected (id %04x, %llu bytes)",
               static_cast<unsigned long long>(flipped), unsigned{poly->t}, unsigned{poly->id},
               static_cast<unsigned long long>(len));
    FUZZ_CHECK(std::equal(plain.begin(), plain.end(), out.begin()), "corrected to other data");
    FUZZ_CHECK(static_cast<uint64_t>(corrected) == flipped, "reported %d of %llu flips", corrected,
               static_cast<unsigned long long>(flipped));
  }
  if (r == 0) check_success(word.data(), out.data(), len, poly, corrected);
  return 0;
}
