// In-memory rebuilding from the recovery record.  A read goes to the file in
// pieces of up to 1 MiB and checks each 4 KiB block against the record's CRC;
// a piece that the medium refuses is read again block by block, so that only
// the blocks that fail are lost.  A lost block is taken from the cache, or its
// stripe is rebuilt: its data blocks are read, then as many parity blocks as
// it lost, and the lost data blocks alone are solved for
// (recovery_solve_stripe, which kesto -R uses too, writing the blocks
// instead).  One thread rebuilds a stripe while others that need it wait for
// the result.
#include "archive/media.h"
#include "archive/rebuild.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "archive/recovery.h"

namespace {

constexpr uint64_t B = RECOVERY_BLOCK_SIZE;
constexpr uint64_t PIECE_BLOCKS = 256;            // blocks read at a time: 1 MiB
constexpr size_t CACHE_BLOCKS = 16384;            // rebuilt blocks kept: 64 MiB
constexpr size_t REBUILD_THREADS = 8;             // stripes of one piece rebuilt at once
using Block = std::array<uint8_t, RECOVERY_BLOCK_SIZE>;

}  // namespace

struct RebuildReader {
  int fd = -1;
  uint64_t file_size = 0;
  RecoveryRecord rec{};

  std::mutex lock;
  std::condition_variable stripe_done;
  std::unordered_map<uint64_t, Block> cache;     // rebuilt data blocks, by block number
  std::unordered_map<uint32_t, int> stripes;     // STRIPE_BUSY or STRIPE_LOST, by stripe
  std::set<uint64_t> unreadable;                 // blocks the medium refused, not read again

  static constexpr int STRIPE_BUSY = 1;  // being rebuilt by a thread
  static constexpr int STRIPE_LOST = 2;  // beyond the record's reach

  uint32_t stripe_of(uint64_t b) const { return static_cast<uint32_t>(b % rec.geo.stripes); }

  void span(uint64_t b, uint64_t* offset, uint64_t* length) const { recovery_block_span(&rec, b, offset, length); }

  // Whether the block's bytes are the ones the record describes, correcting a
  // single flipped bit in place (*fixed then set).
  bool proven(uint64_t b, uint8_t* block, bool* fixed) const {
    *fixed = false;
    if (!rec.crc_known[b]) return false;
    const uint32_t actual = crc32_gzip_refl(0, block, B);
    if (actual == rec.block_crcs[b]) return true;
    uint64_t offset, length;
    span(b, &offset, &length);
    const int64_t bit = recovery_locate_single_bit(actual, rec.block_crcs[b], length);
    if (bit < 0) return false;
    block[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    *fixed = true;
    return true;
  }

  bool known_unreadable(uint64_t first, uint64_t last) {
    std::lock_guard<std::mutex> guard(lock);
    const auto it = unreadable.lower_bound(first);
    return it != unreadable.end() && *it < last;
  }

  // Reads one block, zero-padded to 4 KiB.  1 read, 0 unreadable, -1 failed.
  int read_block(uint64_t b, uint8_t* block) {
    if (known_unreadable(b, b + 1)) {
      std::memset(block, 0, B);
      return 0;
    }
    const int got = recovery_read_block(fd, &rec, b, block);
    if (got == 0) {
      std::memset(block, 0, B);
      std::lock_guard<std::mutex> guard(lock);
      unreadable.insert(b);
    }
    return got;
  }

  // Rebuilds the stripe of data block `want` into `out` and caches every data
  // block of the stripe that was lost.  1 done, 0 beyond reach, -1 failed.
  int rebuild_stripe(uint64_t want, uint8_t* out) {
    const RecoveryGeometry* geo = &rec.geo;
    const uint32_t s = stripe_of(want);
    const int k = static_cast<int>(recovery_stripe_data(geo, s));
    const int p = static_cast<int>(recovery_stripe_parity(geo, s));
    auto block_of = [&](int pos) { return recovery_stripe_block(geo, s, static_cast<uint32_t>(pos)); };
    std::vector<uint8_t> store(static_cast<size_t>(k + p) * B);
    auto buf_of = [&](int pos) { return store.data() + static_cast<size_t>(pos) * B; };
    std::vector<uint8_t> state(k + p, RECOVERY_BLOCK_UNUSED);
    std::vector<int> lost;
    int good = 0;
    bool fixed = false;
    for (int pos = 0; pos < k + p && good < k; ++pos) {
      // Parity is read only for as many blocks as the data lost.
      const int got = read_block(block_of(pos), buf_of(pos));
      if (got < 0) return -1;
      if (got == 1 && proven(block_of(pos), buf_of(pos), &fixed)) {
        state[pos] = RECOVERY_BLOCK_GOOD;
        ++good;
      } else if (pos < k) {
        state[pos] = RECOVERY_BLOCK_LOST;
        lost.push_back(pos);
      }
    }
    const int want_pos = static_cast<int>(recovery_block_position(geo, want));
    if (lost.empty()) {  // the block reads whole now
      std::memcpy(out, buf_of(want_pos), B);
      return 1;
    }
    if (good < k || recovery_solve_stripe(geo, s, store.data(), state.data()) != 1) return 0;
    // A rebuilt block must come out as the record says (when the record
    // still knows its CRC; otherwise the entry's own checks judge it).
    for (int pos : lost) {
      const uint64_t b = block_of(pos);
      if (rec.crc_known[b] && crc32_gzip_refl(0, buf_of(pos), B) != rec.block_crcs[b]) return 0;
    }
    std::memcpy(out, buf_of(want_pos), B);
    std::lock_guard<std::mutex> guard(lock);
    if (cache.size() + lost.size() > CACHE_BLOCKS) cache.clear();
    for (int pos : lost) std::memcpy(cache[block_of(pos)].data(), buf_of(pos), B);
    return 1;
  }

  // The lost data block b, from the cache or its stripe.  1, 0 beyond
  // reach, -1 failed.
  int lost_block(uint64_t b, uint8_t* out) {
    const uint32_t s = stripe_of(b);
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      const auto hit = cache.find(b);
      if (hit != cache.end()) {
        std::memcpy(out, hit->second.data(), B);
        return 1;
      }
      const auto state = stripes.find(s);
      if (state != stripes.end() && state->second == STRIPE_LOST) return 0;
      if (state != stripes.end() && state->second == STRIPE_BUSY) {
        stripe_done.wait(guard);
        continue;
      }
      // Not rebuilt, or rebuilt by another without this block (it read
      // whole then, or the cache was emptied): rebuilt here once more.
      stripes[s] = STRIPE_BUSY;
      guard.unlock();
      const int done = rebuild_stripe(b, out);
      guard.lock();
      if (done == 0)
        stripes[s] = STRIPE_LOST;
      else
        stripes.erase(s);
      stripe_done.notify_all();
      return done;
    }
  }
};

void RebuildReaderDeleter::operator()(RebuildReader* reader) const { delete reader; }

int rebuild_open(int fd, uint64_t file_size, RebuildReaderOwner* reader) {
  auto r = std::make_unique<RebuildReader>();
  const int found = recovery_load(fd, file_size, &r->rec);
  if (found <= 0) return found;
  // A record that has moved describes bytes that are no longer where it
  // says: it proves nothing about them.
  if (r->rec.displacement != 0 || r->rec.geo.covered_size > file_size) return 0;
  r->fd = fd;
  r->file_size = file_size;
  reader->reset(r.release());
  return 1;
}

uint64_t rebuild_covered_size(const RebuildReader* reader) { return reader->rec.geo.covered_size; }

namespace {

// rebuild_read and rebuild_verify: with `held`, the buffer already holds the
// bytes as read, and only the blocks at its edges that it holds in part are
// read from the file.
int prove_range(RebuildReader* r, uint8_t* buffer, uint64_t length, uint64_t offset, uint64_t* rebuilt,
                bool held) {
  if (rebuilt != nullptr) *rebuilt = 0;
  int result = 0;
  const uint64_t covered = r->rec.geo.covered_size;
  const uint64_t end = offset + length;
  // What lies past the covered bytes is read as it is.
  if (end > covered) {
    const uint64_t from = std::max(offset, covered);
    const int got = held ? 1 : recovery_read_bytes(r->fd, buffer + (from - offset), end - from, from);
    if (got < 0) return -1;
    if (got == 0 || end > r->file_size) result = 1;
    if (offset >= covered) return result;
  }
  const uint64_t first = offset / B, last = (std::min(end, covered) + B - 1) / B;
  std::vector<uint8_t> piece(std::min(last - first, PIECE_BLOCKS) * B);
  uint64_t count = 0;
  for (uint64_t p = first; p < last; p += PIECE_BLOCKS) {
    const uint64_t q = std::min(last, p + PIECE_BLOCKS);
    const uint64_t bytes = std::min(q * B, covered) - p * B;
    const uint64_t from = std::max(offset, p * B), to = std::min(end, std::min(q * B, covered));
    int got = 1;
    if (held) {
      std::memcpy(piece.data() + (from - p * B), buffer + (from - offset), to - from);
      // The edge blocks held in part are read whole.
      for (uint64_t b : {p, q - 1}) {
        uint64_t at, size;
        r->span(b, &at, &size);
        if ((at < from || at + size > to) && r->read_block(b, piece.data() + (b - p) * B) < 0) return -1;
      }
    } else {
      got = r->known_unreadable(p, q) ? 0 : recovery_read_bytes(r->fd, piece.data(), bytes, p * B);
      if (got < 0) return -1;
    }
    std::memset(piece.data() + bytes, 0, (q - p) * B - bytes);
    std::vector<uint64_t> lost;
    for (uint64_t b = p; b < q; ++b) {
      uint8_t* block = piece.data() + (b - p) * B;
      // A refused piece: each of its blocks read on its own.
      const int block_got = got == 1 ? 1 : r->read_block(b, block);
      if (block_got < 0) return -1;
      bool fixed = false;
      if (block_got == 1 && r->proven(b, block, &fixed)) {
        if (fixed) ++count;
        continue;
      }
      lost.push_back(b);
    }
    // The lost blocks of a piece lie in different stripes (a run of damage
    // hits each stripe once per S blocks): their stripes are rebuilt side by
    // side, so that their reads, one block at a time, overlap.
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0}, beyond{0};
    std::atomic<uint64_t> done_count{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < lost.size();) {
        const int done = r->lost_block(lost[i], piece.data() + (lost[i] - p) * B);
        if (done < 0) failed.store(errno != 0 ? errno : EIO);
        else if (done == 1) done_count.fetch_add(1);
        else beyond.store(1);
      }
    };
    const size_t helpers = std::min<size_t>(lost.size(), REBUILD_THREADS) - (lost.empty() ? 0 : 1);
    std::vector<std::thread> pool;
    for (size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    if (failed.load() != 0) {
      errno = failed.load();
      return -1;
    }
    count += done_count.load();
    if (beyond.load() != 0) result = 1;
    std::memcpy(buffer + (from - offset), piece.data() + (from - p * B), to - from);
  }
  if (rebuilt != nullptr) *rebuilt = count;
  return result;
}

}  // namespace

int rebuild_read(RebuildReader* r, uint8_t* buffer, uint64_t length, uint64_t offset,
                 uint64_t* rebuilt) {
  return prove_range(r, buffer, length, offset, rebuilt, false);
}

int rebuild_verify(RebuildReader* r, uint8_t* buffer, uint64_t length, uint64_t offset,
                   uint64_t* rebuilt) {
  return prove_range(r, buffer, length, offset, rebuilt, true);
}

namespace {

// The shared readers, by descriptor, with the identity of the file each was
// loaded for, so that a descriptor number used again is not mistaken for it.
struct Shared {
  dev_t device;
  ino_t inode;
  RebuildReaderOwner reader;  // null: the file has no usable record
};

std::mutex shared_lock;
std::unordered_map<int, Shared> shared_readers;

}  // namespace

RebuildReader* rebuild_shared(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::lock_guard<std::mutex> guard(shared_lock);
  const auto it = shared_readers.find(fd);
  if (it != shared_readers.end() && it->second.device == st.st_dev && it->second.inode == st.st_ino)
    return it->second.reader.get();
  Shared entry{st.st_dev, st.st_ino, nullptr};
  if (rebuild_open(fd, static_cast<uint64_t>(st.st_size), &entry.reader) < 0) return nullptr;  // tried again later
  RebuildReader* reader = entry.reader.get();
  shared_readers[fd] = std::move(entry);
  return reader;
}

void rebuild_forget(int fd) {
  std::lock_guard<std::mutex> guard(shared_lock);
  shared_readers.erase(fd);
}
