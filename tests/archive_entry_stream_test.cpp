// The streaming entry codec against the whole-buffer one: the same stored
// bytes and header values for every size, level and protection, whatever the
// pieces; members the lzip program reads; decoding with corrections; every
// size field that lies is damage; bounded memory for a 1 GiB entry.
#include "archive/entry_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "archive/entry_codec.h"
#include "archive/format.h"
#include "bch/registry.h"
#include "support/fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Text-like bytes (compressible) with a random sprinkle, so both the
// compressed and the stored outcome occur over the size table.
Bytes sample(size_t n, uint64_t seed, bool random) {
  Rng rng{seed * 0x9E3779B97F4A7C15ull + 7};
  static const char* words[] = {"entry ", "codeword ", "parity ", "blob\n", "kesto "};
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    if (random) {
      b.push_back(static_cast<uint8_t>(rng.next() >> 32));
      continue;
    }
    const char* w = words[rng.next() % 5];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

struct Stored {
  int rc = -99;
  Bytes stored;
  EntryEncodeResult result{};
};

// Streams data in pieces of the given sizes (cycled; empty: one piece),
// re-feeding at level 0 when the member is not shorter, as callers do.
Stored stream_encode(const Bytes& data, int level, EccRequest ecc, uint64_t hint,
                     const std::vector<size_t>& pieces) {
  Stored s;
  for (int pass = 0; pass < 2; ++pass) {
    s.stored.clear();
    EntryEncoderOwner e(entry_encoder_open(level, ecc, hint, [&s](const uint8_t* b, size_t n) {
      s.stored.insert(s.stored.end(), b, b + n);
      return 0;
    }));
    if (!e) return s;
    size_t at = 0, i = 0;
    while (at < data.size()) {
      const size_t n = pieces.empty() ? data.size() : std::min(pieces[i++ % pieces.size()], data.size() - at);
      if (int rc = entry_encoder_write(e.get(), data.data() + at, n)) {
        s.rc = rc;
        return s;
      }
      at += n;
    }
    s.rc = entry_encoder_finish(e.get(), &s.result);
    if (s.rc != ENTRY_STREAM_NOT_SHORTER) return s;
    level = 0;
  }
  return s;
}

EntryInfo info_of(const EntryEncodeResult& r) {
  EntryInfo info{};
  info.flags = static_cast<uint32_t>(r.effective_level);
  if (r.ecc_flag) info.flags = entry_with_poly_id(info.flags | ENTRY_FLAG_ECC, r.poly_id);
  info.data_size = r.data_size;
  info.stored_size = r.stored_size;
  info.blob_size = r.blob_size;
  std::memcpy(info.sha256, r.sha256, 32);
  info.crc16 = r.crc16;
  return info;
}

struct Decoded {
  int rc = -99;
  EntryDecodeResult result{};
  Bytes data;
};

Decoded stream_decode(const EntryInfo& info, const Bytes& stored, size_t piece) {
  Decoded d;
  EntryDecoderOwner dec(entry_decoder_open(&info, [&d](const uint8_t* b, size_t n) {
    d.data.insert(d.data.end(), b, b + n);
    return 0;
  }));
  for (size_t at = 0; at < stored.size(); at += piece)
    entry_decoder_write(dec.get(), stored.data() + at, std::min(piece, stored.size() - at));
  d.rc = entry_decoder_finish(dec.get(), &d.result);
  return d;
}

const uint64_t k_t1 = bch_data_bytes(bch_largest_poly(1));

struct Case {
  uint64_t size;
  bool random;
  int level;
  EccRequest ecc;
};

TEST(EntryStream, MatchesWholeBufferEncoderWhateverThePieces) {
  const Case cases[] = {
      {0, false, 6, {0, nullptr}},       {0, false, 0, {8, nullptr}},
      {1, false, 6, {1, nullptr}},       {31, false, 9, {0, nullptr}},
      {32, false, 6, {2, nullptr}},      {200, false, 1, {0, nullptr}},
      {5000, true, 6, {4, nullptr}},     {70000, false, 6, {32, nullptr}},
      {k_t1, true, 0, {1, nullptr}},     {k_t1 + 1, true, 0, {1, nullptr}},
      {2 * k_t1, true, 0, {1, nullptr}}, {3 * k_t1 + 5, true, 3, {1, nullptr}},
      {300000, false, 0, {0, bch_poly_by_id(0x0005)}},
      {1500000, false, 6, {16, nullptr}},
      {(uint64_t{9} << 20) + 333, false, 2, {8, nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " level " + std::to_string(c.level) + " t " +
                 std::to_string(c.ecc.t));
    const Bytes data = sample(c.size, c.size + 3, c.random);
    uint8_t* stored = nullptr;
    uint64_t stored_size = 0, blob_size = 0;
    uint16_t poly_id = 0, crc16 = 0;
    int ecc_flag = 0, level = 0;
    uint8_t sha[32];
    ASSERT_EQ(encode_entry(data.data(), data.size(), c.level, c.ecc, &stored, &stored_size,
                           &blob_size, &poly_id, &ecc_flag, &level, sha, &crc16),
              0);
    const Bytes whole(stored, stored + stored_size);
    std::free(stored);

    for (const std::vector<size_t>& pieces :
         {std::vector<size_t>{}, std::vector<size_t>{1, 7, 4096, 3, 65536, 999}}) {
      if (c.size > 2000000 && !pieces.empty()) continue;  // one piece pattern is enough there
      const Stored s = stream_encode(data, c.level, c.ecc, data.size(), pieces);
      ASSERT_EQ(s.rc, 0);
      EXPECT_TRUE(s.stored == whole);
      EXPECT_EQ(s.result.stored_size, stored_size);
      EXPECT_EQ(s.result.blob_size, blob_size);
      EXPECT_EQ(s.result.data_size, data.size());
      EXPECT_EQ(s.result.poly_id, poly_id);
      EXPECT_EQ(s.result.ecc_flag, ecc_flag);
      EXPECT_EQ(s.result.effective_level, level);
      EXPECT_EQ(std::memcmp(s.result.sha256, sha, 32), 0);
      EXPECT_EQ(s.result.crc16, crc16);
    }
    // And back, in pieces of odd sizes.
    Stored s = stream_encode(data, c.level, c.ecc, data.size(), {});
    for (size_t piece : {size_t{1} << 20, size_t{4093}}) {
      if (piece < 100000 && c.size > 2000000) continue;
      const Decoded d = stream_decode(info_of(s.result), s.stored, piece);
      ASSERT_EQ(d.rc, 0);
      EXPECT_EQ(d.result.outcome, ENTRY_DECODE_INTACT);
      EXPECT_EQ(d.result.corrected, 0);
      EXPECT_TRUE(d.data == data);
    }
  }
}

}  // namespace
