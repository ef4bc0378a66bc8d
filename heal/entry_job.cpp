// One entry of the heal pass.  The header is read at the entry's offset, the
// stored bytes follow it; the entry is then written either exactly as read
// or with a new BCH layer, after its old layer was stripped and its blob
// proven intact (decompressed where needed, SHA-256 against the header), and
// the new layer was decoded once more.  The blob itself is never
// recompressed, so the entry's data cannot change.
//
// An entry whose stored bytes fit in a job's memory is read whole and healed
// in buffers.  A larger one is streamed, so memory stays bounded whatever
// its size: its stored bytes are read in pieces of whole codewords, a few
// pieces ahead stripped on helper threads, each piece proven and its new
// layer written in order, tentatively.  When the verdict at the end is that the
// entry stays as read, the job's output is rewound to the entry's start and
// the entry is copied as read.  Both ways give the same bytes and messages.
//
// When the new protection is the old one, only an entry whose strip
// corrects bits is re-encoded; a streamed entry is therefore first stripped
// while it is copied as read, and re-encoded only from the first piece in
// which a bit was corrected on, when it starts again from its beginning.
#include "heal/entry_job.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/fd.h"
#include "archive/format.h"
#include "archive/support.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/registry.h"
#include "common/display.h"
#include "heal/heal_pass.h"
#include "heal/proof.h"
#include "heal/selfcheck.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t, FreeDeleter>;

// A buffer kept across the entries that one thread heals: it grows to the
// largest size asked for and is reused after that, so that the pages of
// large entries are not faulted in (and cleared by the kernel) anew for
// every entry.
struct Scratch {
  Bytes bytes;
  uint64_t capacity = 0;

  uint8_t* get(uint64_t size) {
    if (!bytes || size > capacity) {
      bytes.reset();  // released first, so that peak memory does not hold both
      bytes.reset(static_cast<uint8_t*>(must_alloc(size)));
      capacity = size;
    }
    return bytes.get();
  }
};

// The buffers of one thread: a whole entry's stored bytes, its stripped blob
// and its new stored bytes, or the same for one piece of a streamed entry.
struct ThreadBuffers {
  Scratch stored;
  Scratch decoded;
  Scratch encoded;
  Scratch pending;  // blob bytes waiting for a whole codeword of the new code
};
thread_local ThreadBuffers buffers;

// Stored bytes read per piece of a streamed entry (rounded to whole codewords).
constexpr uint64_t piece_bytes = uint64_t{1} << 20;

struct EntryName {
  EntryInfo* info;
  ~EntryName() { std::free(info->name); }
};

uint16_t id_of(const BchPoly* poly) { return poly == nullptr ? 0 : poly->id; }

// The header and name at offset, parsed by the archive's own header reader;
// false when they cannot be read or the reader refuses them.
bool read_header_at(int fd, int64_t offset, EntryInfo* info, uint64_t* header_bytes) {
  uint8_t fixed[ENTRY_HEADER_SIZE];
  if (offset < 0 || !fd_pread_all(fd, fixed, sizeof fixed, static_cast<uint64_t>(offset)))
    return false;
  const uint64_t name_len = get_le16(fixed);
  std::vector<uint8_t> bytes(sizeof fixed + name_len);
  std::memcpy(bytes.data(), fixed, sizeof fixed);
  if (name_len > 0 &&
      !fd_pread_all(fd, bytes.data() + sizeof fixed, name_len, static_cast<uint64_t>(offset) + sizeof fixed))
    return false;
  FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
  if (f == nullptr) die_out_of_memory();
  const int got = read_entry_header(f, info);
  std::fclose(f);
  if (got != 0) {
    std::free(info->name);
    *info = EntryInfo{};
    return false;
  }
  *header_bytes = bytes.size();
  return true;
}

// The header and name as the archive's header writer lays them out.
std::vector<uint8_t> header_bytes_of(const EntryInfo& info) {
  std::vector<uint8_t> bytes(ENTRY_HEADER_SIZE + std::strlen(info.name));
  if (entry_header_bytes(&info, bytes.data()) != 0) bytes.clear();
  return bytes;
}

// Whether stored_size can hold a blob of blob_size bytes under the entry's
// layer.  Checked before anything of blob_size is allocated, because a
// damaged or hostile header may claim any size.  The second test guards the
// encoded-size arithmetic, which wraps for a blob_size near 2^64.
bool sizes_fit(const EntryInfo& info, const BchPoly* old_poly) {
  if (info.blob_size > info.stored_size) return false;
  return old_poly == nullptr || bch_encoded_size(info.blob_size, old_poly) == info.stored_size;
}

// The output header of a re-encoded entry: only stored_size, the ECC flag
// and the poly id bytes change.
EntryInfo reencoded_header(const EntryInfo& info, const BchPoly* new_poly, uint64_t new_size) {
  EntryInfo updated = info;
  updated.stored_size = new_size;
  if (new_poly != nullptr)
    updated.flags = entry_with_poly_id(updated.flags | ENTRY_FLAG_ECC, new_poly->id);
  else
    updated.flags = entry_with_poly_id(updated.flags & ~ENTRY_FLAG_ECC, 0);
  return updated;
}

// The outcomes that keep an entry as read, and their messages.
enum class Verdict { unchanged, healed, not_decoded, not_verified, encode_failed, not_selfchecked };

// One entry being healed: what its job reads, decides, writes and reports.
class EntryHeal {
 public:
  EntryHeal(const EntryJobContext& ctx, const IndexEntry& entry, PipelineJob* job,
            EntryJobResult* result)
      : ctx_(ctx), entry_(entry), job_(job), result_(result) {}

  int run();

 private:
  // Output through the job.  A failed write is remembered and later writes
  // are skipped; the failure decides the status only where the sequential
  // tool would have written those bytes.
  void write(const void* bytes, uint64_t size) {
    if (write_error_ == 0 && size > 0) write_error_ = job_write(job_, bytes, size);
  }
  // Only a streamed entry has written anything of its own before a verdict
  // that rewinds; an entry healed whole writes once its verdict is known.
  void rewind() {
    if (!streamed_ || write_error_ == ECANCELED) return;
    write_error_ = job_rewind(job_);
  }
  int fail_write() {
    if (write_error_ != ECANCELED) print_err("%s: cannot write %s\n", program_name,
                                          display_path(ctx_.target).c_str());
    return result_->status = 2;
  }
  int truncated() {
    print_err("%s: truncated data for %s\n", program_name, info_.name);
    return result_->status = 3;
  }
  uint64_t stored_offset() const { return static_cast<uint64_t>(entry_.offset) + header_size_; }
  // Counts the entry's bytes up to `done` of its stored bytes on the
  // progress line, once the job writes beyond its memory: it is then the
  // head of the order, where no commit runs and only it touches the line.
  void advance(uint64_t done) {
    const uint64_t at = header_size_ + std::min(done, info_.stored_size);
    if (ctx_.progress == nullptr || job_written(job_) <= PIPELINE_JOB_BYTES || at <= result_->progressed)
      return;
    progress_advance(ctx_.progress, at - result_->progressed);
    result_->progressed = at;
  }

  int copy_as_read();
  int keep(Verdict verdict);
  void report(Verdict verdict);
  int finish_healed(const BchPoly* new_poly, uint64_t new_size);
  int heal_whole();
  int heal_streamed();
  int strip_while_copying(bool* corrected_some);
  int reencode_streamed();

  const EntryJobContext& ctx_;
  const IndexEntry& entry_;
  PipelineJob* job_;
  EntryJobResult* result_;
  EntryInfo info_{};
  uint64_t header_size_ = 0;
  const BchPoly* old_poly_ = nullptr;
  const BchPoly* new_poly_ = nullptr;
  int64_t corrected_ = 0;
  int write_error_ = 0;
  bool streamed_ = false;
};

// The header and stored bytes exactly as read, the stored bytes in pieces.
// 0, or the fatal status after its message.
int EntryHeal::copy_as_read() {
  const std::vector<uint8_t> header = header_bytes_of(info_);
  write(header.data(), header.size());
  uint8_t* const piece = buffers.stored.get(std::min(piece_bytes, std::max<uint64_t>(info_.stored_size, 1)));
  for (uint64_t done = 0; done < info_.stored_size;) {
    const uint64_t n = std::min(piece_bytes, info_.stored_size - done);
    if (!fd_pread_all(ctx_.archive_fd, piece, n, stored_offset() + done)) return truncated();
    write(piece, n);
    done += n;
    advance(done);
  }
  return write_error_ != 0 ? fail_write() : 0;
}

void EntryHeal::report(Verdict verdict) {
  const char* name = info_.name;
  switch (verdict) {
    case Verdict::not_decoded:
      print_err("%s: %s: BCH decode failed (more than t=%u bit errors for poly %04x); entry kept "
                "unchanged\n",
                program_name, name, unsigned{old_poly_->t}, unsigned{entry_poly_id(info_.flags)});
      break;
    case Verdict::not_verified:
      print_err("%s: %s: stripped blob does not verify (SHA-256 mismatch after decompress); "
                "entry kept unchanged\n",
                program_name, name);
      break;
    case Verdict::not_selfchecked:
      print_err("%s: %s: internal error: re-encoded entry does not decode; entry kept unchanged\n",
                program_name, name);
      break;
    default:
      break;
  }
}

// Writes the entry as read for a verdict that keeps it, after its message.
// The bytes already written for the entry are dropped first.
int EntryHeal::keep(Verdict verdict) {
  if (verdict == Verdict::encode_failed) {
    print_err("%s: %s: BCH encode failed\n", program_name, info_.name);
    return result_->status = 3;
  }
  rewind();
  report(verdict);
  result_->outcome = verdict == Verdict::unchanged ? EntryOutcome::unchanged : EntryOutcome::uncorrectable;
  return copy_as_read();
}

int EntryHeal::finish_healed(const BchPoly* new_poly, uint64_t new_size) {
  if (write_error_ != 0) return fail_write();
  char old_text[32];
  char new_text[32];
  describe_poly(old_poly_, old_text);
  describe_poly(new_poly, new_text);
  char line[512];
  const int n = std::snprintf(line, sizeof line, "%s -> %s, stored %llu -> %llu B, %d bit error(s) corrected\n",
                              old_text, new_text, static_cast<unsigned long long>(info_.stored_size),
                              static_cast<unsigned long long>(new_size), static_cast<int>(corrected_));
  result_->healed_line = std::string(info_.name) + ": " + std::string(line, static_cast<size_t>(n));
  result_->outcome = EntryOutcome::healed;
  result_->corrected = static_cast<int32_t>(corrected_);
  result_->protection_changed = id_of(new_poly) != id_of(old_poly_);
  return 0;
}

// The whole entry in memory: its stored bytes in one read, then strip,
// proof, encode and self-check over whole buffers.
int EntryHeal::heal_whole() {
  uint8_t* const stored = buffers.stored.get(info_.stored_size);
  if (info_.stored_size != 0 && !fd_pread_all(ctx_.archive_fd, stored, info_.stored_size, stored_offset()))
    return truncated();

  auto write_as_read = [&](Verdict verdict) {
    report(verdict);
    result_->outcome = verdict == Verdict::unchanged ? EntryOutcome::unchanged : EntryOutcome::uncorrectable;
    const std::vector<uint8_t> header = header_bytes_of(info_);
    write(header.data(), header.size());
    write(stored, info_.stored_size);
    return write_error_ != 0 ? fail_write() : 0;
  };

  const bool has_ecc = old_poly_ != nullptr;
  // A protected layer whose sizes disagree is one the decoder would refuse;
  // an unprotected blob larger than its stored bytes cannot verify.
  if (!sizes_fit(info_, old_poly_)) return write_as_read(has_ecc ? Verdict::not_decoded : Verdict::not_verified);
  const uint8_t* blob = stored;
  int32_t corrected = 0;
  if (has_ecc) {
    uint8_t* const decoded = buffers.decoded.get(info_.blob_size);
    if (bch_decode_blob(stored, info_.stored_size, info_.blob_size, old_poly_, decoded, &corrected) != 0)
      return write_as_read(Verdict::not_decoded);
    blob = decoded;
  }
  corrected_ = corrected;

  if (id_of(new_poly_) == id_of(old_poly_) && corrected == 0) return write_as_read(Verdict::unchanged);
  if (!blob_verifies(info_, blob)) return write_as_read(Verdict::not_verified);

  // The new stored bytes: the blob itself, or the blob under the new code.
  const uint8_t* new_stored = blob;
  uint64_t new_size = info_.blob_size;
  if (new_poly_ != nullptr) {
    new_size = bch_encoded_size(info_.blob_size, new_poly_);
    uint8_t* const encoded = buffers.encoded.get(new_size);
    if (bch_encode_blob(blob, info_.blob_size, new_poly_, encoded) != new_size) return keep(Verdict::encode_failed);
    if (!reencoded_decodes_to(encoded, new_size, blob, info_.blob_size, new_poly_))
      return write_as_read(Verdict::not_selfchecked);
    new_stored = encoded;
  }
  const std::vector<uint8_t> header = header_bytes_of(reencoded_header(info_, new_poly_, new_size));
  write(header.data(), header.size());
  write(new_stored, new_size);
  return finish_healed(new_poly_, new_size);
}

// The pieces of a streamed entry: whole codewords of the old layer of about
// piece_bytes, or plain bytes without a layer.  Every piece but the last
// holds the same number of blob bytes.
struct PieceGeometry {
  const BchPoly* poly;
  uint64_t blob_size;
  uint64_t blob_step;    // blob bytes of a full piece
  uint64_t stored_step;  // its stored bytes
  uint64_t count;        // pieces (one for an empty blob)

  PieceGeometry(const BchPoly* old_poly, uint64_t size) : poly(old_poly), blob_size(size) {
    if (poly == nullptr) {
      blob_step = piece_bytes;
      stored_step = piece_bytes;
    } else {
      const uint64_t k = bch_data_bytes(poly);
      blob_step = std::max<uint64_t>(1, piece_bytes / (k + bch_parity_bytes(poly))) * k;
      stored_step = bch_encoded_size(blob_step, poly);
    }
    count = blob_size == 0 ? 1 : (blob_size - 1) / blob_step + 1;
  }
  uint64_t blob_len(uint64_t i) const { return std::min(blob_step, blob_size - i * blob_step); }
  uint64_t stored_len(uint64_t i) const {
    const uint64_t len = blob_len(i);
    return poly == nullptr ? len : bch_encoded_size(len, poly);
  }
};

// One piece read and stripped.
struct StrippedPiece {
  std::vector<uint8_t> stored;
  std::vector<uint8_t> blob;  // empty without a layer: the blob is the stored bytes
  uint64_t size = 0;          // stored bytes
  uint64_t len = 0;           // blob bytes
  bool read = false;          // all its stored bytes were read
  bool decoded = false;       // its codewords decoded (always, without a layer)
  int32_t corrected = 0;
  // The blob under the new code, when the pieces are encoded ahead too.
  std::vector<uint8_t> encoded;
  uint64_t encoded_size = 0;
  bool encode_failed = false;
  bool selfcheck_failed = false;
  const uint8_t* blob_bytes() const { return blob.empty() ? stored.data() : blob.data(); }
};

// The pieces of a streamed entry, read and stripped in order of use.  With
// helpers, that many threads read and strip the pieces ahead of the one in
// use, one piece each at most, so that the codewords of one large
// entry are decoded on several cores; the pieces, and so every verdict and
// byte, are the same as without.  Given a new code whose codewords the
// pieces hold whole (every full piece a multiple of its k), the helpers also
// encode each piece with it and self-check the result: the same bytes as
// encoding the blob at once, since the blob is cut at codeword boundaries.
class StripAhead {
 public:
  // Up to `helpers` threads, taken from the pool that the streamed entries
  // of a pass share, so that entries streamed at once do not each start a
  // thread per CPU.
  StripAhead(int fd, uint64_t offset, const PieceGeometry& geometry, int helpers,
             std::atomic<int>* pool, const BchPoly* encode_poly = nullptr)
      : fd_(fd), offset_(offset), g_(geometry), encode_poly_(encode_poly), pool_(pool) {
    int wanted = static_cast<int>(std::min<uint64_t>(helpers, g_.count > 1 ? g_.count - 1 : 0));
    if (pool_ != nullptr) {
      int spare = pool_->load();
      while (wanted > 0 && !pool_->compare_exchange_weak(spare, spare - std::min(spare, wanted))) {
      }
      wanted = std::min(spare, wanted);
      taken_ = wanted;
    }
    const uint64_t useful = static_cast<uint64_t>(std::max(wanted, 0));
    slots_.resize(useful + 1);
    states_.assign(slots_.size(), SlotState{});
    for (uint64_t i = 0; i < useful; ++i) {
      try {
        helpers_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers; the pieces are the same
      }
    }
  }
  ~StripAhead() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : helpers_) t.join();
    if (pool_ != nullptr) pool_->fetch_add(taken_);
  }
  StripAhead(const StripAhead&) = delete;
  StripAhead& operator=(const StripAhead&) = delete;

  // Piece i, once read and stripped; pieces are taken in order, each
  // released before the next is taken.
  const StrippedPiece& take(uint64_t i) {
    const size_t slot = i % slots_.size();
    if (helpers_.empty()) {
      strip(i, slots_[slot]);
      return slots_[slot];
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return states_[slot].done && states_[slot].piece == i; });
    return slots_[slot];
  }
  void release(uint64_t i) {
    if (helpers_.empty()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      states_[i % slots_.size()] = SlotState{};
      released_ = i + 1;
    }
    changed_.notify_all();
  }

 private:
  struct SlotState {
    uint64_t piece = UINT64_MAX;
    bool done = false;
  };

  void strip(uint64_t i, StrippedPiece& p) const {
    p.size = g_.stored_len(i);
    p.len = g_.blob_len(i);
    p.stored.resize(p.size);
    p.read = fd_pread_all(fd_, p.stored.data(), p.size, offset_ + i * g_.stored_step);
    p.decoded = true;
    p.corrected = 0;
    if (g_.poly == nullptr || !p.read) return;
    p.blob.resize(std::max<uint64_t>(p.len, 1));
    p.decoded = bch_decode_blob(p.stored.data(), p.size, p.len, g_.poly, p.blob.data(), &p.corrected) == 0;
    if (encode_poly_ == nullptr || !p.decoded) return;
    p.encoded_size = bch_encoded_size(p.len, encode_poly_);
    p.encoded.resize(p.encoded_size);
    p.encode_failed = bch_encode_blob(p.blob.data(), p.len, encode_poly_, p.encoded.data()) != p.encoded_size;
    p.selfcheck_failed = !p.encode_failed && !reencoded_decodes_to(p.encoded.data(), p.encoded_size,
                                                                   p.blob.data(), p.len, encode_poly_);
  }

  void help() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] {
        return stop_ || (next_ < g_.count && next_ < released_ + slots_.size());
      });
      if (stop_) return;
      const uint64_t i = next_++;
      const size_t slot = i % slots_.size();
      states_[slot].piece = i;
      lock.unlock();
      strip(i, slots_[slot]);
      lock.lock();
      states_[slot].done = true;
      changed_.notify_all();
    }
  }

  const int fd_;
  const uint64_t offset_;
  const PieceGeometry g_;
  const BchPoly* const encode_poly_;
  std::atomic<int>* const pool_;
  int taken_ = 0;  // threads taken from the pool
  std::vector<StrippedPiece> slots_;
  std::vector<SlotState> states_;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ = 0;      // the next piece a helper takes
  uint64_t released_ = 0;  // pieces done with
  bool stop_ = false;
};

// Strips a streamed entry whose protection stays the same while it is
// copied as read, up to the first piece in which bits are corrected.  0 with
// *corrected_some, or the fatal status after its message.
int EntryHeal::strip_while_copying(bool* corrected_some) {
  *corrected_some = false;
  const std::vector<uint8_t> header = header_bytes_of(info_);
  write(header.data(), header.size());
  const PieceGeometry g(old_poly_, info_.blob_size);
  StripAhead pieces(ctx_.archive_fd, stored_offset(), g, ctx_.helpers, ctx_.helper_pool);
  bool decode_failed = false;
  for (uint64_t i = 0; i < g.count; ++i) {
    const StrippedPiece& p = pieces.take(i);
    if (!p.read) return truncated();
    if (!decode_failed) {
      if (!p.decoded) {
        decode_failed = true;
      } else if (p.corrected != 0) {
        *corrected_some = true;
        return 0;
      }
    }
    write(p.stored.data(), p.size);
    pieces.release(i);
    advance((i + 1) * g.stored_step);
  }
  if (decode_failed) report(Verdict::not_decoded);
  result_->outcome = decode_failed ? EntryOutcome::uncorrectable : EntryOutcome::unchanged;
  return write_error_ != 0 ? fail_write() : 0;
}

// The new layer of a streamed entry, fed with blob bytes in order: whole
// codewords of the new code are encoded and self-checked in batches, the
// last (partial) codeword at the end.
class LayerWriter {
 public:
  LayerWriter(const BchPoly* poly, std::function<void(const uint8_t*, uint64_t)> out)
      : poly_(poly), out_(std::move(out)) {
    if (poly_ == nullptr) return;
    const uint64_t k = bch_data_bytes(poly_);
    batch_ = std::max<uint64_t>(1, piece_bytes / k) * k;
    pending_ = buffers.pending.get(batch_);
    encoded_ = buffers.encoded.get(bch_encoded_size(batch_, poly_));
  }

  void feed(const uint8_t* bytes, uint64_t size) {
    total_ += size;
    if (poly_ == nullptr) {
      out_(bytes, size);
      return;
    }
    while (size > 0) {
      const uint64_t n = std::min(size, batch_ - held_);
      std::memcpy(pending_ + held_, bytes, n);
      held_ += n;
      bytes += n;
      size -= n;
      if (held_ == batch_) emit();
    }
  }
  void finish() {
    if (poly_ != nullptr && (held_ > 0 || total_ == 0)) emit();
  }
  bool encode_failed() const { return encode_failed_; }
  bool selfcheck_failed() const { return selfcheck_failed_; }

 private:
  void emit() {
    const uint64_t len = held_;
    held_ = 0;
    if (encode_failed_ || selfcheck_failed_) return;  // the entry is kept or the run stops
    const uint64_t size = bch_encoded_size(len, poly_);
    if (bch_encode_blob(pending_, len, poly_, encoded_) != size) {
      encode_failed_ = true;
      return;
    }
    if (!reencoded_decodes_to(encoded_, size, pending_, len, poly_)) {
      selfcheck_failed_ = true;
      return;
    }
    out_(encoded_, size);
  }

  const BchPoly* poly_;
  std::function<void(const uint8_t*, uint64_t)> out_;
  uint64_t batch_ = 0;
  uint8_t* pending_ = nullptr;
  uint8_t* encoded_ = nullptr;
  uint64_t held_ = 0;
  uint64_t total_ = 0;
  bool encode_failed_ = false;
  bool selfcheck_failed_ = false;
};

// Strips, proves and re-encodes a streamed entry piece by piece, writing the
// new layer tentatively; the verdict at the end keeps it or rewinds.
int EntryHeal::reencode_streamed() {
  const uint64_t new_size = new_poly_ != nullptr ? bch_encoded_size(info_.blob_size, new_poly_) : info_.blob_size;
  const std::vector<uint8_t> header = header_bytes_of(reencoded_header(info_, new_poly_, new_size));
  write(header.data(), header.size());

  BlobProof proof(info_);
  LayerWriter layer(new_poly_, [this](const uint8_t* bytes, uint64_t size) { write(bytes, size); });
  const PieceGeometry g(old_poly_, info_.blob_size);
  // The pieces of the old layer hold whole codewords of the new code (always
  // when the code stays the same): the helpers encode them too.
  const bool ahead = old_poly_ != nullptr && new_poly_ != nullptr && ctx_.helpers > 0 &&
                     g.blob_step % bch_data_bytes(new_poly_) == 0;
  bool decode_failed = false;
  bool encode_failed = false;
  bool selfcheck_failed = false;
  {
    StripAhead pieces(ctx_.archive_fd, stored_offset(), g, ctx_.helpers, ctx_.helper_pool,
                      ahead ? new_poly_ : nullptr);
    for (uint64_t i = 0; i < g.count; ++i) {
      const StrippedPiece& p = pieces.take(i);
      if (!p.read) return truncated();
      if (!p.decoded) {
        decode_failed = true;
        break;
      }
      corrected_ += p.corrected;
      proof.feed(p.blob_bytes(), p.len);
      if (!ahead) {
        layer.feed(p.blob_bytes(), p.len);
      } else if (!encode_failed && !selfcheck_failed) {
        // As the layer writer: the first failure stops the new layer.
        encode_failed = p.encode_failed;
        selfcheck_failed = p.selfcheck_failed;
        if (!encode_failed && !selfcheck_failed) write(p.encoded.data(), p.encoded_size);
      }
      pieces.release(i);
      advance((i + 1) * g.stored_step);
    }
  }
  if (decode_failed) return keep(Verdict::not_decoded);
  if (!ahead) layer.finish();
  if (id_of(new_poly_) == id_of(old_poly_) && corrected_ == 0) return keep(Verdict::unchanged);
  if (!proof.finish()) return keep(Verdict::not_verified);
  if (layer.encode_failed() || encode_failed) return keep(Verdict::encode_failed);
  if (layer.selfcheck_failed() || selfcheck_failed) return keep(Verdict::not_selfchecked);
  return finish_healed(new_poly_, new_size);
}

int EntryHeal::heal_streamed() {
  streamed_ = true;
  const bool has_ecc = old_poly_ != nullptr;
  if (!sizes_fit(info_, old_poly_)) return keep(has_ecc ? Verdict::not_decoded : Verdict::not_verified);
  if (id_of(new_poly_) == id_of(old_poly_)) {
    if (!has_ecc) return keep(Verdict::unchanged);
    bool corrected_some = false;
    const int status = strip_while_copying(&corrected_some);
    if (status != 0 || !corrected_some) return status;
    rewind();
  }
  return reencode_streamed();
}

int EntryHeal::run() {
  if (!read_header_at(ctx_.archive_fd, entry_.offset, &info_, &header_size_)) {
    print_err("%s: cannot read entry header at %lld\n", program_name,
              static_cast<long long>(entry_.offset));
    return result_->status = 3;
  }
  const EntryName name_owner{&info_};
  const HealOptions* opts = ctx_.opts;
  const bool passthrough = (info_.flags & ENTRY_FLAG_PASSTHROUGH) != 0;
  const bool selected = entry_selected(info_.name, opts->selectors, opts->selector_count);

  // stored_size comes from the header, so it is held against what the file
  // has before anything is allocated.
  // A file cut short since the pass began shows as a short read.
  if (ctx_.archive_size < stored_offset() || info_.stored_size > ctx_.archive_size - stored_offset())
    return truncated();

  if (!selected || passthrough) {
    result_->outcome = passthrough ? EntryOutcome::unchanged : EntryOutcome::skipped;
    return result_->status = copy_as_read();
  }

  const bool has_ecc = (info_.flags & ENTRY_FLAG_ECC) != 0;
  old_poly_ = has_ecc ? bch_poly_by_id(entry_poly_id(info_.flags)) : nullptr;
  if (has_ecc && old_poly_ == nullptr) return result_->status = keep(Verdict::not_verified);
  new_poly_ = choose_new_poly(opts->poly, opts->level, old_poly_, info_.blob_size);

  const int status = info_.stored_size < ctx_.stream_from ? heal_whole() : heal_streamed();
  return result_->status = status;
}

}  // namespace

int heal_entry_job(const EntryJobContext& ctx, const IndexEntry& entry, PipelineJob* job,
                   EntryJobResult* result) {
  EntryHeal heal(ctx, entry, job, result);
  return heal.run();
}
