// The entry encoder and decoder: compression choice, polynomial choice,
// integrity values, bit-error correction up to t and candidate repair
// beyond it, and the two CRC-16 messages.
#include "archive/entry_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "archive/checksum.h"
#include "support/fixture.h"
#include "archive/compress.h"
#include "archive/support.h"
#include "bch/candidates.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/registry.h"

namespace {

using Bytes = std::vector<uint8_t>;

using fixture::Rng;

Bytes random_bytes(size_t n, uint64_t seed) {
  Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng.next() >> 24);
  return b;
}

// Text-like data that lzip shrinks well.
Bytes text_bytes(size_t n, uint64_t seed) {
  static const char* words[] = {"archive ", "entry ",  "codeword ", "parity ", "blob ",
                                "healing ", "stored ", "bits\n",    "data ",   "kesto "};
  Rng rng{seed + 77};
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng.below(10)];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes bytes_of(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes sha_of(const Bytes& b) {
  Bytes d(32);
  sha256_buffer(b.data(), b.size(), d.data());
  return d;
}

struct Encoded {
  int rc = -2;
  Bytes stored;
  uint64_t stored_size = 0;
  uint64_t blob_size = 0;
  uint16_t poly_id = 0xEEEE;
  int ecc_flag = -1;
  int level = -1;
  Bytes sha256 = Bytes(32);
  uint16_t crc16 = 0;
};

Encoded encode(const Bytes& data, int level, EccRequest ecc) {
  Encoded e;
  uint8_t* stored = nullptr;
  e.rc = encode_entry(data.data(), data.size(), level, ecc, &stored, &e.stored_size, &e.blob_size,
                      &e.poly_id, &e.ecc_flag, &e.level, e.sha256.data(), &e.crc16);
  if (e.rc == 0) {
    e.stored.assign(stored, stored + e.stored_size);
    std::free(stored);
  }
  return e;
}

struct Decoded {
  int rc = -2;
  Bytes data;
  int32_t corrected = -7;
  std::string err;
};

Decoded decode(const Bytes& stored, const Encoded& e, int ecc_flag, uint16_t poly_id,
               uint16_t crc16, const Bytes& sha256) {
  Decoded d;
  uint8_t* out = nullptr;
  uint64_t size = 12345;
  testing::internal::CaptureStderr();
  d.rc = decode_entry(stored.data(), stored.size(), e.level, ecc_flag, poly_id, sha256.data(),
                      e.blob_size, &out, &size, &d.corrected, crc16);
  d.err = testing::internal::GetCapturedStderr();
  if (d.rc == 0) {
    d.data.assign(out, out + size);
    std::free(out);
  } else {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
  }
  return d;
}

Decoded decode(const Bytes& stored, const Encoded& e) {
  return decode(stored, e, e.ecc_flag, e.poly_id, e.crc16, e.sha256);
}

// Flips bit q of a codeword (bit 0 is the most significant bit of its first byte).
void flip_bit(uint8_t* codeword, uint64_t q) { codeword[q / 8] ^= static_cast<uint8_t>(0x80u >> (q % 8)); }

// Codeword boundaries of a protected blob: offset and data length per chunk.
struct Chunk {
  uint64_t offset;
  uint64_t len;
};
std::vector<Chunk> chunks_of(uint64_t blob_size, const BchPoly* poly) {
  std::vector<Chunk> out;
  const uint64_t k = bch_data_bytes(poly);
  const uint64_t p = bch_parity_bytes(poly);
  if (blob_size == 0) return {{0, 0}};
  uint64_t at = 0;
  for (uint64_t done = 0; done < blob_size; done += k) {
    const uint64_t len = blob_size - done < k ? blob_size - done : k;
    out.push_back({at, len});
    at += len + p;
  }
  return out;
}

// Flips `count` distinct bits among the 8*len + r real bits of one codeword.
void damage_codeword(Bytes& stored, const Chunk& c, const BchPoly* poly, int count, Rng& rng) {
  const uint64_t bits = 8 * c.len + poly->parity_bits;
  std::set<uint64_t> chosen;
  while (static_cast<int>(chosen.size()) < count) chosen.insert(rng.below(bits));
  for (uint64_t q : chosen) flip_bit(stored.data() + c.offset, q);
}

const BchPoly* poly_of(int m, int t) {
  for (const BchPoly& p : PolyRegistry)
    if (p.m == m && p.t == t) return &p;
  return nullptr;
}

// The SHA-256 of no bytes, as published with FIPS 180-4 examples.
const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string hex(const Bytes& b) {
  std::string s;
  char buf[3];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

TEST(EntryCodec, EmptyDataAtLevel6IsStoredPlain) {
  const Encoded e = encode({}, 6, {0, nullptr});
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.level, 0);
  EXPECT_EQ(e.blob_size, 0u);
  EXPECT_EQ(e.stored_size, 0u);
  EXPECT_EQ(e.crc16, 0xFFFF);
  EXPECT_EQ(e.ecc_flag, 0);
  EXPECT_EQ(e.poly_id, 0);
  EXPECT_EQ(hex(e.sha256), kEmptySha);
  const Decoded d = decode(e.stored, e);
  EXPECT_EQ(d.rc, 0);
  EXPECT_TRUE(d.data.empty());
  EXPECT_EQ(d.err, "");
}

TEST(EntryCodec, EmptyDataWithEccIsOneParityCodeword) {
  const Encoded e = encode({}, 6, {1, nullptr});
  ASSERT_EQ(e.rc, 0);
  const BchPoly* poly = bch_poly_by_id(e.poly_id);
  ASSERT_NE(poly, nullptr);
  EXPECT_EQ(e.ecc_flag, 1);
  EXPECT_EQ(poly->t, 1);
  EXPECT_EQ(poly->m, 7);  // the smallest field holds an empty codeword
  EXPECT_EQ(e.stored_size, bch_parity_bytes(poly));
  EXPECT_EQ(e.crc16, 0xFFFF);
  const Decoded d = decode(e.stored, e);
  EXPECT_EQ(d.rc, 0);
  EXPECT_TRUE(d.data.empty());
}

TEST(EntryCodec, IncompressibleDataIsStoredAsIs) {
  const Bytes data = random_bytes(3000, 5);
  for (int level = 1; level <= 9; ++level) {
    const Encoded e = encode(data, level, {0, nullptr});
    ASSERT_EQ(e.rc, 0) << level;
    EXPECT_EQ(e.level, 0) << level;
    EXPECT_EQ(e.blob_size, data.size());
    EXPECT_EQ(e.stored, data) << level;
    EXPECT_EQ(e.sha256, sha_of(data));
  }
}

// Data whose lzip member is exactly as long as the data itself is kept
// uncompressed too: only a strictly shorter member replaces the data.
TEST(EntryCodec, MemberOfEqualLengthIsNotKept) {
  const int level = 1;
  Bytes found;
  for (size_t zeros = 0; zeros < 400 && found.empty(); ++zeros) {
    Bytes data = random_bytes(400, 11);
    std::fill(data.begin(), data.begin() + zeros, 0);
    uint8_t* member = nullptr;
    uint64_t member_size = 0;
    ASSERT_EQ(compress_blob(data.data(), data.size(), level, &member, &member_size), 0);
    std::free(member);
    if (member_size == data.size()) found = data;
  }
  ASSERT_FALSE(found.empty()) << "no data of equal member length in the search range";
  const Encoded e = encode(found, level, {0, nullptr});
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.level, 0);
  EXPECT_EQ(e.stored, found);
}

// A kept member is a real lzip member: the lzip program restores the data.
TEST(EntryCodec, CompressedBlobIsReadByLzip) {
  const Bytes data = text_bytes(20000, 3);
  const Encoded e = encode(data, 6, {0, nullptr});
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.level, 6);
  ASSERT_LT(e.blob_size, data.size());
  ASSERT_GE(e.stored.size(), 4u);
  EXPECT_EQ(std::memcmp(e.stored.data(), "LZIP", 4), 0);
  EXPECT_EQ(e.crc16, crc16_compute(e.stored.data(), e.stored.size()));

  const std::string dir = fixture::make_temp_dir();
  const std::string path = dir + "/entry_codec_member.lz";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(e.stored.data(), 1, e.stored.size(), f), e.stored.size());
  std::fclose(f);
  const std::string cmd = fixture::lzip_program() + " -dc '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  Bytes out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  EXPECT_EQ(pclose(p), 0);
  std::remove(path.c_str());
  EXPECT_EQ(out, data);
}

TEST(EntryCodec, PolynomialChoice) {
  const Bytes small = random_bytes(100, 1);
  // 100 bytes at t = 8 need 2^m - 1 >= 800 + 8m: m = 10 is the first field.
  {
    const Encoded e = encode(small, 0, {8, nullptr});
    ASSERT_EQ(e.rc, 0);
    const BchPoly* p = bch_poly_by_id(e.poly_id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m, 10);
    EXPECT_EQ(p->t, 8);
    EXPECT_EQ(e.ecc_flag, 1);
  }
  // A pinned polynomial wins, with t 0 and with another t alike.
  const BchPoly* pinned = poly_of(13, 4);
  ASSERT_NE(pinned, nullptr);
  for (int t : {0, -1, 3, 8}) {
    const Encoded e = encode(small, 0, {t, pinned});
    ASSERT_EQ(e.rc, 0) << t;
    EXPECT_EQ(e.poly_id, pinned->id);
    EXPECT_EQ(e.ecc_flag, 1);
    EXPECT_EQ(e.stored_size, bch_encoded_size(small.size(), pinned));
  }
  // t of 0 or less without a pin: no layer.
  for (int t : {0, -5}) {
    const Encoded e = encode(small, 0, {t, nullptr});
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.ecc_flag, 0);
    EXPECT_EQ(e.poly_id, 0);
    EXPECT_EQ(e.stored, small);
  }
  // A t without a registry column is refused.
  for (int t : {3, 5, 64}) EXPECT_EQ(encode(small, 0, {t, nullptr}).rc, -1) << t;
}

// A blob no single codeword holds gets the greatest-m polynomial of its t.
TEST(EntryCodec, LargeBlobFallsBackToLargestField) {
  const Bytes big = random_bytes(600 * 1024, 9);  // beyond one m = 22 codeword
  const struct {
    int t;
    uint16_t id;
  } cases[] = {{1, 0x004D}, {2, 0x004E}, {4, 0x004F}, {8, 0x0050}, {16, 0x0051}, {32, 0x0052}};
  for (const auto& c : cases) {
    uint8_t* blob = nullptr;
    uint64_t blob_size = 0;
    const BchPoly* poly = nullptr;
    int level = -1;
    uint8_t sha[32];
    ASSERT_EQ(prepare_entry_blob(big.data(), big.size(), 0, {c.t, nullptr}, &blob, &blob_size, &poly,
                                 &level, sha, nullptr),
              0);
    std::free(blob);
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->id, c.id) << c.t;
    EXPECT_EQ(poly->m, 22);
    EXPECT_EQ(poly->t, c.t);
  }
  const Encoded e = encode(big, 0, {8, nullptr});
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.poly_id, 0x0050);
  const Decoded d = decode(e.stored, e);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.data, big);
}

TEST(EntryCodec, PrepareRefusesBadRequests) {
  const Bytes data = text_bytes(500, 1);
  uint8_t* blob = reinterpret_cast<uint8_t*>(1);
  uint64_t blob_size = 0;
  const BchPoly* poly = nullptr;
  int level = -1;
  uint8_t sha[32];
  EXPECT_EQ(prepare_entry_blob(data.data(), data.size(), 6, {3, nullptr}, &blob, &blob_size, &poly,
                               &level, sha, nullptr),
            -1);
  EXPECT_EQ(blob, reinterpret_cast<uint8_t*>(1));  // nothing handed out
  EXPECT_EQ(prepare_entry_blob(data.data(), data.size(), 10, {0, nullptr}, &blob, &blob_size, &poly,
                               &level, sha, nullptr),
            -1);
}

// Round trips through every layer, with up to t bit errors in every codeword.
TEST(EntryCodec, RoundTripCorrectsUpToT) {
  struct Case {
    int level;
    int m, t;  // m 0: let the encoder pick for t
    size_t size;
    bool text;
  };
  const Case cases[] = {
      {0, 0, 1, 1, false},   {0, 8, 1, 700, false},  {1, 9, 2, 5000, true}, {6, 0, 4, 3000, true},
      {9, 11, 8, 20000, true}, {6, 13, 16, 9000, false}, {3, 0, 32, 1200, true}, {0, 10, 4, 128, false},
  };
  uint64_t seed = 1;
  for (const Case& c : cases) {
    const Bytes data = c.text ? text_bytes(c.size, seed) : random_bytes(c.size, seed);
    const BchPoly* pinned = c.m != 0 ? poly_of(c.m, c.t) : nullptr;
    if (c.m != 0) {
      ASSERT_NE(pinned, nullptr) << c.m << " " << c.t;
    }
    const Encoded e = encode(data, c.level, {c.t, pinned});
    ASSERT_EQ(e.rc, 0);
    ASSERT_EQ(e.ecc_flag, 1);
    const BchPoly* poly = bch_poly_by_id(e.poly_id);
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->t, c.t);
    EXPECT_EQ(e.level, c.text && c.level != 0 ? c.level : 0);

    // Clean.
    Decoded d = decode(e.stored, e);
    ASSERT_EQ(d.rc, 0) << "clean, case size " << c.size;
    EXPECT_EQ(d.data, data);
    EXPECT_EQ(d.corrected, 0);

    // Up to t errors in each codeword, the count varying from codeword to codeword.
    Rng rng{++seed * 31};
    for (int round = 0; round < 3; ++round) {
      Bytes damaged = e.stored;
      int32_t flipped = 0;
      for (const Chunk& ch : chunks_of(e.blob_size, poly)) {
        const int count = round == 0 ? c.t : static_cast<int>(rng.below(c.t + 1));
        damage_codeword(damaged, ch, poly, count, rng);
        flipped += count;
      }
      d = decode(damaged, e);
      ASSERT_EQ(d.rc, 0) << "round " << round << " size " << c.size << " t " << c.t;
      EXPECT_EQ(d.data, data);
      EXPECT_EQ(d.corrected, flipped);
      EXPECT_EQ(d.err, "");
    }
    ++seed;
  }
}

TEST(EntryCodec, RoundTripWithoutLayer) {
  for (int level : {0, 2, 7}) {
    const Bytes data = text_bytes(4000, level);
    const Encoded e = encode(data, level, {0, nullptr});
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.stored_size, e.blob_size);
    const Decoded d = decode(e.stored, e);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.data, data);
    EXPECT_EQ(d.corrected, 0);
  }
}

// A codeword at t + 1 errors whose true repair the candidate construction
// reaches: decode_entry recovers the data and proves it by its SHA-256,
// whether the plain strip refused the blob or "corrected" it into wrong data.
TEST(EntryCodec, RecoversBeyondTThroughCandidates) {
  struct Setup {
    int level, m, t;
    size_t size;
  };
  const Setup setups[] = {{6, 8, 1, 4000}, {0, 9, 2, 900}, {3, 10, 4, 6000}};
  // With t = 1 a refused strip locates nothing, so the candidates start
  // from a miscorrection; larger t show both kinds.
  int refused_total = 0, miscorrected_total = 0;
  for (const Setup& s : setups) {
    const BchPoly* poly = poly_of(s.m, s.t);
    ASSERT_NE(poly, nullptr);
    const Bytes data = s.level != 0 ? text_bytes(s.size, s.m) : random_bytes(s.size, s.m);
    const Encoded e = encode(data, s.level, {0, poly});
    ASSERT_EQ(e.rc, 0);
    const std::vector<Chunk> chunks = chunks_of(e.blob_size, poly);
    ASSERT_GE(chunks.size(), 2u) << "want a blob of several codewords";

    // The true blob, for judging which damage the candidates can repair.
    Bytes blob(e.blob_size);
    ASSERT_EQ(bch_decode_blob(e.stored.data(), e.stored.size(), e.blob_size, poly, blob.data(),
                              nullptr),
              0);

    int refused = 0, miscorrected = 0;
    Rng rng{static_cast<uint64_t>(s.m) * 1000 + 17};
    for (int trial = 0; trial < 3000 && refused + miscorrected < 4; ++trial) {
      Bytes damaged = e.stored;
      const Chunk& victim = chunks[rng.below(chunks.size())];
      damage_codeword(damaged, victim, poly, s.t + 1, rng);
      // A second codeword with t errors shows that the others keep their repairs.
      const Chunk& other = chunks[(&victim - chunks.data() + 1) % chunks.size()];
      damage_codeword(damaged, other, poly, s.t, rng);

      Bytes plain(e.blob_size);
      int32_t plain_total = 0;
      const bool stripped = bch_decode_blob(damaged.data(), damaged.size(), e.blob_size, poly,
                                            plain.data(), &plain_total) == 0;
      if (stripped && plain == blob) continue;  // not beyond t after all
      Bytes cands(16 * e.blob_size);
      const int n = bch_blob_candidates(damaged.data(), damaged.size(), e.blob_size, poly,
                                        cands.data(), 16);
      bool reachable = false;
      for (int i = 0; i < n && !reachable; ++i)
        reachable = std::memcmp(cands.data() + i * e.blob_size, blob.data(), e.blob_size) == 0;
      if (!reachable) continue;

      const Decoded d = decode(damaged, e);
      ASSERT_EQ(d.rc, 0) << "m " << s.m << " t " << s.t << " trial " << trial;
      EXPECT_EQ(d.data, data);
      EXPECT_EQ(d.err, "");
      EXPECT_EQ(d.corrected, stripped ? plain_total : 0);
      (stripped ? miscorrected : refused)++;
    }
    EXPECT_EQ(refused + miscorrected, 4) << "m " << s.m << " t " << s.t;
    refused_total += refused;
    miscorrected_total += miscorrected;
  }
  EXPECT_GE(refused_total, 1);
  EXPECT_GE(miscorrected_total, 1);
}

class Crc16Messages : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = program_name;
    program_name = "codec_test";
  }
  void TearDown() override { program_name = saved_; }

 private:
  const char* saved_ = nullptr;
};

TEST_F(Crc16Messages, ReportWordings) {
  const struct {
    uint16_t stored, computed;
    const char* text;
  } cases[] = {
      {0x0000, 0x29B1,
       "codec_test: entry CRC16 is 0000 but the decoded blob computes to 29b1: this archive predates "
       "the CRC16 migration, or the data is corrupt; re-create it\n"},
      {0x0000, 0x0AD4,
       "codec_test: entry CRC16 is 0000 but the decoded blob computes to 0ad4: this archive predates "
       "the CRC16 migration, or the data is corrupt; re-create it\n"},
      {0x1234, 0x29B1, "codec_test: entry CRC16 mismatch (stored 1234, computed 29b1): data corrupt\n"},
      {0x00AB, 0x0001, "codec_test: entry CRC16 mismatch (stored 00ab, computed 0001): data corrupt\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    report_crc16_mismatch(c.stored, c.computed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
  }
}

// Without a layer the stored bytes are the blob.  "123456789" has the
// published CRC-16/IBM-3740 check value 0x29B1; "blob-17" has 0x0AD4.
TEST_F(Crc16Messages, DecodeWithoutLayer) {
  const Bytes nine = bytes_of("123456789");
  const Encoded e = encode(nine, 0, {0, nullptr});
  ASSERT_EQ(e.rc, 0);
  ASSERT_EQ(e.crc16, 0x29B1);

  Decoded d = decode(e.stored, e, 0, 0, 0x0000, e.sha256);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err,
            "codec_test: entry CRC16 is 0000 but the decoded blob computes to 29b1: this archive "
            "predates the CRC16 migration, or the data is corrupt; re-create it\n");

  d = decode(e.stored, e, 0, 0, 0x1234, e.sha256);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, "codec_test: entry CRC16 mismatch (stored 1234, computed 29b1): data corrupt\n");

  const Encoded e17 = encode(bytes_of("blob-17"), 0, {0, nullptr});
  d = decode(e17.stored, e17, 0, 0, 0x0000, e17.sha256);
  EXPECT_EQ(d.rc, -1);
  EXPECT_NE(d.err.find("computes to 0ad4:"), std::string::npos) << d.err;

  // The CRC-16 matches but the digest does not: a silent failure.
  Bytes wrong_sha = e.sha256;
  wrong_sha[31] ^= 1;
  d = decode(e.stored, e, 0, 0, e.crc16, wrong_sha);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, "");

  // Sizes that do not fit together: silent.
  Encoded shorter = e;
  shorter.blob_size = e.stored_size - 1;
  d = decode(e.stored, shorter);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, "");
}

// A compressed blob whose CRC-16 matches but whose member decompresses to
// other data: no CRC message, the digest refuses it.
TEST_F(Crc16Messages, CompressedDigestMismatchIsSilent) {
  const Bytes data = text_bytes(3000, 8);
  const Encoded e = encode(data, 6, {0, nullptr});
  ASSERT_EQ(e.rc, 0);
  ASSERT_EQ(e.level, 6);
  const Decoded d = decode(e.stored, e, 0, 0, e.crc16, sha_of(text_bytes(3000, 9)));
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, "");
}

TEST_F(Crc16Messages, DecodeWithLayer) {
  const Bytes nine = bytes_of("123456789");
  const Encoded e = encode(nine, 0, {2, nullptr});
  ASSERT_EQ(e.rc, 0);
  ASSERT_EQ(e.ecc_flag, 1);

  // Clean codewords, a stored CRC-16 that disagrees: no candidates exist, so
  // the plain decode's CRC-16 is reported.
  Decoded d = decode(e.stored, e, 1, e.poly_id, 0x1234, e.sha256);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, "codec_test: entry CRC16 mismatch (stored 1234, computed 29b1): data corrupt\n");
  d = decode(e.stored, e, 1, e.poly_id, 0x0000, e.sha256);
  EXPECT_EQ(d.rc, -1);
  EXPECT_NE(d.err.find("entry CRC16 is 0000 but the decoded blob computes to 29b1:"),
            std::string::npos);

  // The CRC-16 matches, the digest does not, and there are no candidates: silent.
  Bytes wrong_sha = e.sha256;
  wrong_sha[0] ^= 0x80;
  d = decode(e.stored, e, 1, e.poly_id, e.crc16, wrong_sha);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, "");

  // Ids outside the registry and sizes that do not fit: silent.
  for (uint16_t id : {uint16_t{0x0000}, uint16_t{0x0053}}) {
    d = decode(e.stored, e, 1, id, e.crc16, e.sha256);
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.err, "");
  }
  Bytes longer = e.stored;
  longer.push_back(0);
  d = decode(longer, e);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, "");
  Encoded huge = e;
  huge.blob_size = UINT64_MAX - 3;
  d = decode(e.stored, huge);
  EXPECT_EQ(d.rc, -1);

  // Beyond repair (every bit of the codeword inverted): refused without crashing.
  Bytes ruined = e.stored;
  for (auto& b : ruined) b = static_cast<uint8_t>(~b);
  d = decode(ruined, e);
  EXPECT_EQ(d.rc, -1);
}

TEST(EntryCodec, VerifyBlob) {
  const Bytes data = text_bytes(5000, 4);
  const Encoded e = encode(data, 5, {0, nullptr});
  ASSERT_EQ(e.rc, 0);
  ASSERT_EQ(e.level, 5);
  uint64_t size = 0;

  uint8_t* out = verify_blob(e.stored.data(), e.stored.size(), 5, e.sha256.data(), &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Bytes(out, out + size), data);
  std::free(out);

  // Level 0 hands back a copy of the blob itself.
  out = verify_blob(data.data(), data.size(), 0, e.sha256.data(), &size);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out, data.data());
  EXPECT_EQ(Bytes(out, out + size), data);
  std::free(out);

  // A member cut short, a wrong digest, or the member taken as plain data.
  EXPECT_EQ(verify_blob(e.stored.data(), e.stored.size() - 1, 5, e.sha256.data(), &size), nullptr);
  Bytes wrong = e.sha256;
  wrong[7] ^= 4;
  EXPECT_EQ(verify_blob(e.stored.data(), e.stored.size(), 5, wrong.data(), &size), nullptr);
  EXPECT_EQ(verify_blob(e.stored.data(), e.stored.size(), 0, e.sha256.data(), &size), nullptr);

  // Bounded: the exact size passes, one byte less does not.
  out = verify_blob_limited(e.stored.data(), e.stored.size(), 5, e.sha256.data(), data.size(), &size);
  ASSERT_NE(out, nullptr);
  std::free(out);
  EXPECT_EQ(verify_blob_limited(e.stored.data(), e.stored.size(), 5, e.sha256.data(),
                                data.size() - 1, &size),
            nullptr);
}

TEST(EntryCodec, DecodeLimited) {
  const Bytes data = text_bytes(8000, 6);
  const Encoded e = encode(data, 6, {4, nullptr});
  ASSERT_EQ(e.rc, 0);
  for (uint64_t limit : {uint64_t{8000}, uint64_t{7999}}) {
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int32_t corrected = 0;
    const int rc = decode_entry_limited(e.stored.data(), e.stored.size(), e.level, e.ecc_flag,
                                        e.poly_id, e.sha256.data(), e.blob_size, &out, &size,
                                        &corrected, e.crc16, limit);
    EXPECT_EQ(rc, limit >= data.size() ? 0 : -1) << limit;
    if (rc == 0) {
      EXPECT_EQ(Bytes(out, out + size), data);
    }
    std::free(out);
  }
}

}  // namespace
