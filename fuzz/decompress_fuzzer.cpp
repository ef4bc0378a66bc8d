// The compression adapter over arbitrary bytes.  A bounded decompression must
// never hand back more than its limit, and it must agree with a decompression
// under a much larger limit: the same verdict and the same bytes whenever the
// output fits the smaller one; the digesting form must agree with the
// buffered one.  Inputs whose first byte is odd are instead
// compressed at a level taken from the input and must come back unchanged.
#include <cstdlib>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint64_t LARGE_LIMIT = 64u << 20;

struct Result {
  int rc = -1;
  fuzz::Bytes bytes;
};

Result decompress(const fuzz::Bytes& blob, uint64_t limit) {
  Result r;
  uint8_t* out = reinterpret_cast<uint8_t*>(1);  // must stay as it is on failure
  uint64_t size = 12345;
  r.rc = decompress_blob_limited(blob.data(), blob.size(), limit, &out, &size);
  FUZZ_CHECK(r.rc == 0 || r.rc == -1, "decompress_blob_limited gave %d", r.rc);
  if (r.rc == 0) {
    FUZZ_CHECK(size <= limit, "%llu bytes out under a limit of %llu",
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(limit));
    r.bytes.assign(out, out + size);
    std::free(out);
  } else {
    FUZZ_CHECK(out == reinterpret_cast<uint8_t*>(1) && size == 12345, "failure changed the outs");
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const uint8_t mode = in.u8();
  if (mode & 1) {
    // Levels above 2 set up encoders of 2 to 32 MiB dictionaries, which
    // costs far more than the data; one input in eight asks for them.
    const int level = (mode & 0xe0) == 0xe0 ? (mode >> 1) % 10 : (mode >> 1) % 3;
    const fuzz::Bytes plain = in.rest();
    uint8_t* member = nullptr;
    uint64_t member_size = 0;
    FUZZ_CHECK(compress_blob(plain.data(), plain.size(), level, &member, &member_size) == 0,
               "compress_blob failed at level %d", level);
    const fuzz::Bytes blob(member, member + member_size);
    std::free(member);
    const Result back = decompress(blob, plain.size());
    FUZZ_CHECK(back.rc == 0 && back.bytes == plain, "a member did not decompress to its data");
    if (!plain.empty()) {
      const Result short_limit = decompress(blob, plain.size() - 1);
      FUZZ_CHECK(short_limit.rc == -1, "a limit one byte short was not enforced");
    }
    return 0;
  }

  const uint64_t limit = uint64_t{in.u16()} * ((mode & 2) ? 64 : 1);
  const fuzz::Bytes blob = in.rest();
  const Result small = decompress(blob, limit);
  const Result large = decompress(blob, LARGE_LIMIT);

  // The digest form gives the same verdict under the same limit, and the
  // size and SHA-256 of the bytes the buffered form hands back.
  uint64_t digest_size = 0;
  uint8_t digest[32];
  const int rc = decompress_digest(blob.data(), blob.size(), limit, &digest_size, digest);
  FUZZ_CHECK(rc == small.rc, "decompress_digest gave %d, the buffered form %d", rc, small.rc);
  if (rc == 0) {
    uint8_t expected[32];
    sha256_buffer(small.bytes.data(), small.bytes.size(), expected);
    FUZZ_CHECK(digest_size == small.bytes.size() && std::memcmp(digest, expected, 32) == 0,
               "decompress_digest: size %llu, digest differs",
               static_cast<unsigned long long>(digest_size));
  }
  if (small.rc == 0) {
    FUZZ_CHECK(large.rc == 0 && large.bytes == small.bytes, "a larger limit changed the result");
  } else if (large.rc == 0) {
    FUZZ_CHECK(large.bytes.size() > limit, "fits the limit but the bounded decompression failed");
  }
  if (large.rc == 0 && blob.size() < 4096) {
    // The unbounded form agrees wherever the output is known to be modest.
    uint8_t* out = nullptr;
    uint64_t out_size = 0;
    FUZZ_CHECK(decompress_blob(blob.data(), blob.size(), &out, &out_size) == 0 &&
                   fuzz::Bytes(out, out + out_size) == large.bytes,
               "decompress_blob disagrees");
    std::free(out);
  }
  return 0;
}
