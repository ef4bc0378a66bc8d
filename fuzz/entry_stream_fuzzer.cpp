// The streaming entry codec over arbitrary inputs, held to the whole-buffer
// codec.  The input chooses a level (0..2), a protection, the feeding piece
// sizes and some damage: bit flips in the stored bytes and a lie in one
// header field; the rest is the data.
//
// Properties: undamaged, the streaming encoder gives what encode_entry gives
// and the streaming decoder returns the data intact.  Damaged, the decoder
// never hands out more than data_size bytes; when it calls the entry intact
// the whole-buffer decode_entry_info succeeds with the same data; when
// decode_entry_info fails the streaming decoder does not call it intact (the
// whole-buffer decoder may repair beyond t, never the other way round).
#include <cstdlib>
#include <cstring>

#include "archive/entry_codec.h"
#include "archive/entry_stream.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint16_t kPolys[] = {0x0001, 0x0008, 0x0013, 0x0027};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const uint8_t shape = in.u8();
  const int level = (shape & 3) % 3;
  EccRequest ecc{0, nullptr};
  switch ((shape >> 2) & 3) {
    case 1: ecc.t = 1 << ((shape >> 4) & 3); break;
    case 2: ecc.poly = bch_poly_by_id(kPolys[(shape >> 4) & 3]); break;
    default: break;
  }
  const size_t piece = 1 + in.u8() % 64 * 37;
  const uint8_t flips = in.u8() % 8;
  uint32_t flip_at[8];
  for (int i = 0; i < 8; ++i) flip_at[i] = in.u32();
  const uint8_t lie = in.u8();
  const uint64_t lie_value = in.u64();
  const fuzz::Bytes plain = in.rest();

  uint8_t* stored_raw = nullptr;
  uint64_t stored_size = 0, blob_size = 0;
  uint16_t poly_id = 0, crc16 = 0;
  int ecc_flag = 0, effective = 0;
  uint8_t sha[32];
  FUZZ_CHECK(encode_entry(plain.data(), plain.size(), level, ecc, &stored_raw, &stored_size,
                          &blob_size, &poly_id, &ecc_flag, &effective, sha, &crc16) == 0,
             "encode_entry failed");
  fuzz::Bytes whole(stored_raw, stored_raw + stored_size);
  std::free(stored_raw);

  // The streaming encoder, fed in pieces, re-fed at level 0 when told.
  fuzz::Bytes streamed;
  EntryEncodeResult r{};
  for (int l = level;; l = 0) {
    streamed.clear();
    EntryEncoderOwner e(entry_encoder_open(l, ecc, plain.size(), [&](const uint8_t* b, size_t n) {
      streamed.insert(streamed.end(), b, b + n);
      return 0;
    }));
    FUZZ_CHECK(e != nullptr, "encoder refused level %d", l);
    for (size_t at = 0; at < plain.size(); at += piece)
      FUZZ_CHECK(entry_encoder_write(e.get(), plain.data() + at, std::min(piece, plain.size() - at)) == 0,
                 "write failed");
    const int rc = entry_encoder_finish(e.get(), &r);
    if (rc == ENTRY_STREAM_NOT_SHORTER && l != 0) continue;
    FUZZ_CHECK(rc == 0, "finish gave %d", rc);
    break;
  }
  FUZZ_CHECK(streamed == whole && r.stored_size == stored_size && r.blob_size == blob_size &&
                 r.poly_id == poly_id && r.ecc_flag == ecc_flag && r.effective_level == effective &&
                 r.crc16 == crc16 && std::memcmp(r.sha256, sha, 32) == 0,
             "streaming encoder differs from encode_entry (%zu bytes of data)", plain.size());

  EntryInfo info{};
  info.flags = static_cast<uint32_t>(effective);
  if (ecc_flag) info.flags = entry_with_poly_id(info.flags | ENTRY_FLAG_ECC, poly_id);
  info.data_size = plain.size();
  info.stored_size = stored_size;
  info.blob_size = blob_size;
  std::memcpy(info.sha256, sha, 32);
  info.crc16 = crc16;

  fuzz::Bytes stored = whole;
  for (int i = 0; i < flips && !stored.empty(); ++i) {
    const uint64_t bit = flip_at[i] % (stored.size() * 8);
    stored[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  switch (lie % 8) {
    case 1: info.data_size = lie_value; break;
    case 2: info.data_size += lie_value % 3 - 1; break;
    case 3: info.blob_size = lie_value % (stored_size + 2); break;
    case 4: info.flags = entry_with_poly_id(info.flags | ENTRY_FLAG_ECC, lie_value % 0x54); break;
    case 5: info.flags = (info.flags & ~0xffu) | static_cast<uint32_t>(lie_value % 11); break;
    case 6: info.crc16 = static_cast<uint16_t>(lie_value); break;
    default: break;
  }
  const bool damaged = flips > 0 || (lie % 8 >= 1 && lie % 8 <= 6);

  fuzz::Bytes out;
  EntryDecoderOwner d(entry_decoder_open(&info, [&](const uint8_t* b, size_t n) {
    out.insert(out.end(), b, b + n);
    return 0;
  }));
  for (size_t at = 0; at < stored.size(); at += piece)
    entry_decoder_write(d.get(), stored.data() + at, std::min(piece, stored.size() - at));
  EntryDecodeResult dr{};
  FUZZ_CHECK(entry_decoder_finish(d.get(), &dr) == 0, "finish failed without a sink error");
  FUZZ_CHECK(out.size() <= info.data_size, "%zu bytes out for a data_size of %llu", out.size(),
             static_cast<unsigned long long>(info.data_size));
  FUZZ_CHECK(dr.data_bytes == out.size(), "data_bytes disagrees");
  if (!damaged)
    FUZZ_CHECK(dr.outcome == ENTRY_DECODE_INTACT && out == plain, "undamaged entry gave outcome %d",
               dr.outcome);

  uint8_t* back = nullptr;
  uint64_t back_size = 0;
  int32_t corrected = 0;
  const int rc = info.stored_size == stored.size()
                     ? decode_entry_info(&info, stored.data(), &back, &back_size, &corrected)
                     : -1;
  if (dr.outcome == ENTRY_DECODE_INTACT) {
    FUZZ_CHECK(rc == 0, "streaming intact, whole-buffer refused");
    FUZZ_CHECK(fuzz::Bytes(back, back + back_size) == out, "the two decoders give different data");
  }
  if (rc != 0) FUZZ_CHECK(dr.outcome != ENTRY_DECODE_INTACT, "whole-buffer refused, streaming intact");
  std::free(back);
  return 0;
}
