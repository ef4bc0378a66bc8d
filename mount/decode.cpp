// The decoder thread reads the stored bytes in pieces of 1 MiB and feeds the
// streaming entry decoder, whose sink appends the data to *out (reserved to
// the entry's size, so that it never moves).  A hashing thread follows the
// data as it grows: the sink publishes how many bytes are in place, the
// hasher takes whole steps of them and hashes the rest once the decoder is
// done.  The decoder checks the digest it is given as it checks its own.
#include "mount/decode.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "archive/checksum.h"
#include "archive/entry_stream.h"
#include "archive/format.h"
#include "common/fd.h"

namespace {

constexpr uint64_t PIECE = uint64_t{1} << 20;   // stored bytes per read
constexpr uint64_t STEP = uint64_t{256} << 10;  // data bytes the hasher takes at least

// SHA-256 of a growing buffer on its own thread.
class Hasher {
 public:
  explicit Hasher(const uint8_t* base) : base_(base) {
    sha256_init(&ctx_);
    thread_ = std::thread([this] { run(); });
  }
  ~Hasher() { stop(); }
  // `filled` bytes from base on are in place (they never change again).
  void grew(uint64_t filled) {
    if (filled - published_ < STEP) return;
    published_ = filled;
    {
      std::lock_guard<std::mutex> guard(lock_);
      filled_ = filled;
    }
    wake_.notify_one();
  }
  // The digest of the first `filled` bytes.
  void finish(uint64_t filled, uint8_t digest[32]) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      filled_ = filled;
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
    sha256_final(&ctx_, digest);
  }
  // Ends the thread without a digest (the decode failed).
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
      abandoned_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    uint64_t hashed = 0;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return done_ || filled_ - hashed >= STEP; });
      if (abandoned_) return;
      const uint64_t to = filled_;
      const bool last = done_;
      guard.unlock();
      sha256_update(&ctx_, base_ + hashed, to - hashed);
      hashed = to;
      guard.lock();
      if (last && hashed == filled_) return;
    }
  }

  const uint8_t* base_;
  Sha256Context ctx_{};
  uint64_t published_ = 0;  // the decoder's side: last value handed over
  std::mutex lock_;
  std::condition_variable wake_;
  uint64_t filled_ = 0;
  bool done_ = false;
  bool abandoned_ = false;
  std::thread thread_;
};

}  // namespace

bool mount_decode_entry(int fd, const MountEntry& e, MountBytes* out) {
  EntryInfo info;
  tree_entry_info(e, &info);
  out->clear();
  out->reserve(e.data_size);
  const bool beside = e.data_size >= MOUNT_HASH_BESIDE_BYTES;
  std::unique_ptr<Hasher> hasher;
  if (beside) hasher = std::make_unique<Hasher>(out->data());
  auto sink = [&](const uint8_t* bytes, size_t size) -> int {
    if (size > e.data_size - out->size()) return EFBIG;
    out->insert(out->end(), bytes, bytes + size);
    if (hasher != nullptr) hasher->grew(out->size());
    return 0;
  };
  EntryDecoderOwner decoder(beside ? entry_decoder_open_unhashed(&info, sink) : entry_decoder_open(&info, sink));
  MountBytes piece(std::min<uint64_t>(e.stored_size, PIECE));
  bool fed = true;
  for (uint64_t pos = 0; pos < e.stored_size && fed;) {
    const uint64_t n = std::min<uint64_t>(piece.size(), e.stored_size - pos);
    fed = fd_pread_all(fd, piece.data(), n, e.stored_offset + pos) &&
          entry_decoder_write(decoder.get(), piece.data(), n) == 0;
    pos += n;
  }
  EntryDecodeResult result{};
  int finished = -1;
  if (fed && !beside) finished = entry_decoder_finish(decoder.get(), &result);
  if (fed && beside)
    finished = entry_decoder_finish_digest(
        decoder.get(), [&](uint8_t digest[32]) { hasher->finish(out->size(), digest); }, &result);
  if (finished == 0 && result.outcome == ENTRY_DECODE_INTACT) return true;
  hasher.reset();
  out->clear();
  return false;
}
