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

using fixture::Rng;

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
      {2 * k_t1, true, 0, {1, nullptr}}, {3 * k_t1 + 5, true, 0, {1, nullptr}},
      {300000, false, 0, {0, bch_poly_by_id(0x0005)}},
      {1500000, false, 1, {16, nullptr}},
      {(uint64_t{9} << 20) + 333, false, 1, {1, nullptr}},  // a member of two codewords
      {(uint64_t{9} << 20) + 333, true, 0, {8, nullptr}},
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

// Members made by the streaming encoder are single members the lzip program
// tests and decompresses to the data, whatever the hint says of the size.
TEST(EntryStream, LzipReadsTheMembers) {
  const std::string dir = fixture::make_temp_dir();
  for (int level : {1, 6, 9}) {
    for (uint64_t size : {uint64_t{100}, uint64_t{300000}}) {
      const Bytes data = sample(size, size + level, false);
      for (uint64_t hint : {uint64_t{0}, size, uint64_t{1} << 40}) {
        SCOPED_TRACE(std::to_string(level) + " " + std::to_string(size) + " " + std::to_string(hint));
        const Stored s = stream_encode(data, level, {0, nullptr}, hint, {4000});
        ASSERT_EQ(s.rc, 0);
        ASSERT_EQ(s.result.effective_level, level);
        const std::string path = dir + "/stream_member.lz";
        fixture::write_file(path, s.stored);
        const fixture::RunResult t = fixture::run_program({fixture::lzip_program(), "-t", path});
        EXPECT_EQ(t.status, 0) << t.err;
        const fixture::RunResult d = fixture::run_program({fixture::lzip_program(), "-dc", path});
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(d.out == std::string(data.begin(), data.end()));
      }
    }
  }
}

// Empty data, and data too short for any member to be shorter, are stored as
// they are without a compressor; the hint never changes that.
TEST(EntryStream, TinyDataIsStoredAtLevelZero) {
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, ENTRY_STREAM_MIN_COMPRESSIBLE - 1}) {
    const Bytes data(static_cast<size_t>(size), 'a');
    const Stored s = stream_encode(data, 9, {0, nullptr}, 1u << 30, {});
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.result.effective_level, 0);
    EXPECT_TRUE(s.stored == data);
  }
  // From 32 bytes on, a repetitive input compresses.
  const Bytes data(64, 'a');
  const Stored s = stream_encode(data, 6, {0, nullptr}, 64, {});
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.result.effective_level, 6);
  EXPECT_LT(s.stored.size(), data.size());
}

Bytes flipped(Bytes b, std::initializer_list<uint64_t> bits) {
  for (uint64_t bit : bits) b[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
  return b;
}

// Damage of every kind is told apart, and corrections are counted.
TEST(EntryStream, DecoderNamesTheDamage) {
  const Bytes data = sample(200000, 5, false);
  const Stored plain = stream_encode(data, 6, {0, nullptr}, data.size(), {});
  // m = 10, t = 2: 125 data bytes per codeword, so the member spans many.
  const BchPoly* small = nullptr;
  for (const BchPoly& p : PolyRegistry)
    if (p.m == 10 && p.t == 2) small = &p;
  ASSERT_NE(small, nullptr);
  const Stored protected_ = stream_encode(data, 6, {0, small}, data.size(), {});
  ASSERT_EQ(plain.rc, 0);
  ASSERT_EQ(protected_.rc, 0);
  const EntryInfo pi = info_of(plain.result);
  const EntryInfo qi = info_of(protected_.result);
  const uint64_t cw = bch_data_bytes(protected_.result.poly) + bch_parity_bytes(protected_.result.poly);

  // Two members back to back, with a CRC-16 and sizes that fit them.
  Bytes two = plain.stored;
  two.insert(two.end(), plain.stored.begin(), plain.stored.end());
  EntryInfo ti = pi;
  ti.stored_size = ti.blob_size = two.size();
  ti.crc16 = crc16_compute(two.data(), two.size());
  ti.data_size = 2 * data.size();
  EntryInfo wrong_sha = pi;
  wrong_sha.sha256[7] ^= 1;
  EntryInfo wrong_crc = pi;
  wrong_crc.crc16 ^= 0x100;
  EntryInfo bad_poly = qi;
  bad_poly.flags = entry_with_poly_id(qi.flags, 0x0053);
  EntryInfo bad_blob = qi;
  bad_blob.blob_size += 1;
  EntryInfo bad_level = pi;
  bad_level.flags = 10;

  const struct {
    const char* what;
    EntryInfo info;
    Bytes stored;
    int outcome;
    int32_t corrected;
  } cases[] = {
      {"intact", qi, protected_.stored, ENTRY_DECODE_INTACT, 0},
      {"t errors in two codewords", qi, flipped(protected_.stored, {3, 77, cw * 8 + 5, cw * 8 + 900}),
       ENTRY_DECODE_INTACT, 4},
      {"three errors in one codeword", qi, flipped(protected_.stored, {cw * 16 + 1, cw * 16 + 9, cw * 16 + 30}),
       ENTRY_DECODE_UNCORRECTABLE, 0},
      {"blob bit flipped", pi, flipped(plain.stored, {4000}), ENTRY_DECODE_CRC16, 0},
      {"header CRC-16 differs", wrong_crc, plain.stored, ENTRY_DECODE_CRC16, 0},
      {"two members", ti, two, ENTRY_DECODE_MEMBER, 0},
      {"header SHA-256 differs", wrong_sha, plain.stored, ENTRY_DECODE_SHA256, 0},
      {"unknown polynomial", bad_poly, protected_.stored, ENTRY_DECODE_LAYOUT, 0},
      {"blob size no encoding gives", bad_blob, protected_.stored, ENTRY_DECODE_LAYOUT, 0},
      {"level above 9", bad_level, plain.stored, ENTRY_DECODE_LAYOUT, 0},
      {"stored bytes missing", pi, Bytes(plain.stored.begin(), plain.stored.end() - 1),
       ENTRY_DECODE_LAYOUT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t piece : {size_t{1} << 20, size_t{1000}}) {
      const Decoded d = stream_decode(c.info, c.stored, piece);
      ASSERT_EQ(d.rc, 0);
      EXPECT_EQ(d.result.outcome, c.outcome);
      if (c.outcome == ENTRY_DECODE_INTACT) {
        EXPECT_EQ(d.result.corrected, c.corrected);
        EXPECT_TRUE(d.data == data);
      }
    }
  }

  // Stored bytes beyond stored_size are refused as they come.
  Bytes more = plain.stored;
  more.push_back(0);
  EntryDecoderOwner dec(entry_decoder_open(&pi, [](const uint8_t*, size_t) { return 0; }));
  EXPECT_EQ(entry_decoder_write(dec.get(), more.data(), more.size()), 1);
  EntryDecodeResult r{};
  ASSERT_EQ(entry_decoder_finish(dec.get(), &r), 0);
  EXPECT_EQ(r.outcome, ENTRY_DECODE_LAYOUT);

  // A sink that fails stops the decoder with its value.
  EntryDecoderOwner failing(entry_decoder_open(&pi, [](const uint8_t*, size_t) { return 28; }));
  EXPECT_EQ(entry_decoder_write(failing.get(), plain.stored.data(), plain.stored.size()), 28);
  EXPECT_EQ(entry_decoder_finish(failing.get(), &r), 28);
}

// A decoder that leaves the hash to its caller is intact only with the
// caller's digest of the data, which it asks for after the last data went to
// the sink; its plain finish never says intact.
TEST(EntryStream, CallerHashedDecoderTakesTheCallersDigest) {
  const Bytes data = sample(300000, 11, false);
  const Stored s = stream_encode(data, 6, {1, nullptr}, data.size(), {});
  ASSERT_EQ(s.rc, 0);
  const EntryInfo info = info_of(s.result);
  uint8_t right[32];
  sha256_buffer(data.data(), data.size(), right);
  uint8_t wrong[32];
  std::memcpy(wrong, right, 32);
  wrong[31] ^= 1;
  const struct {
    const char* what;
    const uint8_t* digest;  // null: the plain finish
    int outcome;
  } cases[] = {
      {"the data's digest", right, ENTRY_DECODE_INTACT},
      {"another digest", wrong, ENTRY_DECODE_SHA256},
      {"no digest", nullptr, ENTRY_DECODE_SHA256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes got;
    EntryDecoderOwner dec(entry_decoder_open_unhashed(&info, [&](const uint8_t* b, size_t n) {
      got.insert(got.end(), b, b + n);
      return 0;
    }));
    for (size_t at = 0; at < s.stored.size(); at += 5000)
      ASSERT_EQ(entry_decoder_write(dec.get(), s.stored.data() + at, std::min<size_t>(5000, s.stored.size() - at)), 0);
    EntryDecodeResult r{};
    size_t seen_at_digest = 0;
    if (c.digest == nullptr) {
      ASSERT_EQ(entry_decoder_finish(dec.get(), &r), 0);
    } else {
      ASSERT_EQ(entry_decoder_finish_digest(dec.get(), [&](uint8_t digest[32]) {
        seen_at_digest = got.size();
        std::memcpy(digest, c.digest, 32);
      }, &r), 0);
      EXPECT_EQ(seen_at_digest, data.size());
    }
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(got, data);
  }
}

// Whenever the data does not have exactly data_size bytes the entry is
// damaged, for the streaming and the whole-buffer decoder alike, and no more
// than data_size bytes are ever handed out.
TEST(EntryStream, SizeFieldsThatLieAreDamage) {
  const Bytes text = sample(12000, 9, false);
  const Stored member = stream_encode(text, 6, {0, nullptr}, text.size(), {});
  const Stored stored = stream_encode(text, 0, {1, nullptr}, text.size(), {});
  ASSERT_EQ(member.result.effective_level, 6);
  const struct {
    const char* what;
    const Stored* entry;
    uint64_t data_size;
    int outcome;
  } cases[] = {
      {"true size", &member, 12000, ENTRY_DECODE_INTACT},
      {"one more than the member yields", &member, 12001, ENTRY_DECODE_SIZE},
      {"one less", &member, 11999, ENTRY_DECODE_SIZE},
      {"2^64-1", &member, UINT64_MAX, ENTRY_DECODE_SIZE},
      {"zero", &member, 0, ENTRY_DECODE_SIZE},
      {"uncompressed, 5 for 12000", &stored, 5, ENTRY_DECODE_SIZE},
      {"uncompressed, true size", &stored, 12000, ENTRY_DECODE_INTACT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EntryInfo info = info_of(c.entry->result);
    info.data_size = c.data_size;
    const Decoded d = stream_decode(info, c.entry->stored, 4096);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.result.outcome, c.outcome);
    EXPECT_LE(d.data.size(), c.data_size);
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int32_t corrected = 0;
    const int rc = decode_entry_info(&info, c.entry->stored.data(), &out, &size, &corrected);
    EXPECT_EQ(rc, c.outcome == ENTRY_DECODE_INTACT ? 0 : -1);
    std::free(out);
  }
}

// A 1 GiB entry (a sparse file read in 1 MiB pieces) encodes with a BCH
// layer, and decodes from the file itself, in a child whose address space
// has only 256 MiB to spare.
TEST(EntryStream, GibibyteEntryInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
  std::string name = testing::TempDir() + "/stream_sparse_XXXXXX";
  const int fd = mkstemp(name.data());
  ASSERT_GE(fd, 0);
  const uint64_t size = uint64_t{1} << 30;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  const int status = fixture::exit_status_with_spare_memory(256u << 20, [&] {
    uint64_t stored = 0;
    EntryEncoderOwner e(entry_encoder_open(0, {8, nullptr}, size, [&](const uint8_t*, size_t n) {
      stored += n;
      return 0;
    }));
    std::vector<uint8_t> piece(1 << 20);
    for (uint64_t at = 0; at < size; at += piece.size()) {
      if (pread(fd, piece.data(), piece.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(piece.size()))
        return 10;
      if (entry_encoder_write(e.get(), piece.data(), piece.size()) != 0) return 11;
    }
    EntryEncodeResult r{};
    if (entry_encoder_finish(e.get(), &r) != 0 || r.data_size != size || r.stored_size != stored ||
        stored != bch_encoded_size(size, bch_largest_poly(8)))
      return 12;

    // The file itself is the stored form of an unprotected level-0 entry.
    EntryInfo info = info_of(r);
    info.flags = 0;
    info.stored_size = info.blob_size = size;
    uint64_t seen = 0;
    EntryDecoderOwner d(entry_decoder_open(&info, [&](const uint8_t*, size_t n) {
      seen += n;
      return 0;
    }));
    for (uint64_t at = 0; at < size; at += piece.size()) {
      if (pread(fd, piece.data(), piece.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(piece.size()))
        return 13;
      if (entry_decoder_write(d.get(), piece.data(), piece.size()) != 0) return 14;
    }
    EntryDecodeResult out{};
    if (entry_decoder_finish(d.get(), &out) != 0 || out.outcome != ENTRY_DECODE_INTACT) return 15;
    return seen == size ? 0 : 16;
  });
  close(fd);
  unlink(name.c_str());
  EXPECT_EQ(status, 0);
#endif
}

}  // namespace
