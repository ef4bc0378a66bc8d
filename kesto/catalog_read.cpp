// Loading the file index of a seekable archive with catalogs: every header is
// read once in file order (the scan or the salvage scan has already proven
// where they are), each catalog is decoded once, and the source is rewound
// so that the mode can run its entry jobs over the same items.
#include "kesto/catalog_read.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "archive/entry_kind.h"
#include "archive/recovery.h"
#include "archive/support.h"
#include "kesto/paths.h"

SolidArchive::~SolidArchive() {
  for (SourceItem& item : items) source_item_free(&item);
}

bool solid_source(const ArchiveSource* source) {
  if (!source->seekable) return false;
  for (uint64_t i = 0; i < source->index.count; ++i) {
    EntryInfo info{};
    info.name = source->index.entries[i].name;
    uint64_t n = 0;
    if (catalog_entry_is_block(&info, &n) || catalog_entry_is_catalog(&info)) return true;
  }
  return false;
}

namespace {

// One catalog's decoding: its data, or the failure that loses its files.
struct DecodedCatalog {
  bool done = false;
  int status = 3;
  bool rebuilt = false;
  std::vector<uint8_t> data;
};

// Decodes the catalog entry `item` (what the decoding prints is dropped).
void decode_catalog(ArchiveSource* source, const SourceItem& item, DecodedCatalog* out) {
  if (item.info.data_size > CATALOG_MAX_DATA) return;
  CapturedMessages dropped;
  MessageCapture capture(&dropped);
  uint8_t* bytes = nullptr;
  uint64_t size = 0;
  int32_t corrected = 0;
  int outcome = DECODE_FAILED;
  uint64_t rebuilt = 0;
  const int status = source_decode_whole(source, &item, &bytes, &size, &corrected, &outcome, &rebuilt);
  if (status == 0 && outcome != DECODE_FAILED) {
    out->status = 0;
    out->rebuilt = rebuilt > 0;
    out->data.assign(bytes, bytes + size);
  }
  std::free(bytes);
}

// The catalogs decoded ahead of the index build, on up to `threads` threads,
// in file order: a thread takes the next catalog while the decoded ones not
// yet taken by the build, with it, hold at most PREFETCH_BYTES of data (one
// at least), so that many large catalogs never sit in memory at once.
class CatalogPrefetch {
 public:
  static constexpr uint64_t PREFETCH_BYTES = uint64_t{64} << 20;

  CatalogPrefetch(ArchiveSource* source, const std::vector<SourceItem>& items,
                  std::vector<size_t> positions, int threads)
      : source_(source), items_(items), positions_(std::move(positions)), results_(positions_.size()) {
    const size_t n = std::min<size_t>(threads < 1 ? 1 : static_cast<size_t>(threads), positions_.size());
    if (n < 2) return;
    try {
      for (size_t t = 0; t < n; ++t) workers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Out of threads: what no thread takes is decoded by the build itself.
    }
  }
  ~CatalogPrefetch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  CatalogPrefetch(const CatalogPrefetch&) = delete;
  CatalogPrefetch& operator=(const CatalogPrefetch&) = delete;

  // The decoding of the catalog at `position`, taken in file order.
  int take(size_t position, std::vector<uint8_t>* data, bool* rebuilt) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A catalog the build never asked for (none is skipped today).
    for (; taken_ < positions_.size() && positions_[taken_] < position; ++taken_)
      if (taken_ < claimed_) held_ -= cost(taken_);
    if (taken_ == positions_.size() || positions_[taken_] != position) {
      lock.unlock();
      DecodedCatalog own;
      decode_catalog(source_, items_[position], &own);
      *rebuilt = own.rebuilt;
      data->swap(own.data);
      return own.status;
    }
    const size_t k = taken_;
    if (claimed_ <= k) {
      claimed_ = k + 1;  // no thread has it: decoded here
      held_ += cost(k);
      lock.unlock();
      decode_catalog(source_, items_[position], &results_[k]);
      lock.lock();
    } else {
      changed_.wait(lock, [&] { return results_[k].done; });
    }
    DecodedCatalog& result = results_[k];
    *rebuilt = result.rebuilt;
    data->swap(result.data);
    result.data = std::vector<uint8_t>();
    held_ -= cost(k);
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    return result.status;
  }

 private:
  uint64_t cost(size_t k) const { return std::min(items_[positions_[k]].info.data_size, CATALOG_MAX_DATA); }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] {
        return stop_ || claimed_ == positions_.size() ||
               (claimed_ < positions_.size() &&
                (held_ == 0 || held_ + cost(claimed_) <= PREFETCH_BYTES));
      });
      if (stop_ || claimed_ == positions_.size()) return;
      const size_t k = claimed_++;
      held_ += cost(k);
      lock.unlock();
      DecodedCatalog result;
      decode_catalog(source_, items_[positions_[k]], &result);
      lock.lock();
      result.done = true;
      results_[k] = std::move(result);
      changed_.notify_all();
    }
  }

  ArchiveSource* source_;
  const std::vector<SourceItem>& items_;
  std::vector<size_t> positions_;  // the catalogs' positions, in file order
  std::vector<DecodedCatalog> results_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t claimed_ = 0;  // catalogs handed to a thread (or decoded by take)
  size_t taken_ = 0;    // catalogs the build has taken
  uint64_t held_ = 0;   // data of the catalogs claimed and not yet taken
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

int solid_load(ArchiveSource* source, SolidArchive* solid, int threads) {
  for (;;) {
    SourceItem item{};
    const int next = source_next(source, &item);
    if (next == 0) break;
    if (next != 1) return next;
    solid->by_offset[item.offset] = solid->items.size();
    solid->items.push_back(item);
  }
  source->next = 0;
  source->next_damaged = 0;
  std::vector<CatalogIndexItem> items(solid->items.size());
  std::vector<size_t> catalogs;  // what the build decodes, in its order
  for (size_t i = 0; i < items.size(); ++i) {
    const SourceItem& s = solid->items[i];
    items[i].damaged = s.kind == SOURCE_DAMAGED;
    if (!items[i].damaged) items[i].info = s.info;
    items[i].offset = s.offset;
    items[i].end = s.end;
    if (!items[i].damaged && s.info.name != nullptr && !recovery_entry_is_record(&s.info) &&
        catalog_entry_is_catalog(&s.info))
      catalogs.push_back(i);
  }
  CatalogPrefetch prefetch(source, solid->items, std::move(catalogs), threads);
  catalog_index_build(items, [&](size_t position, std::vector<uint8_t>* data) {
    bool rebuilt = false;
    const int status = prefetch.take(position, data, &rebuilt);
    if (status == 0 && rebuilt) solid->rebuilt_catalogs.insert(position);
    return status;
  }, &solid->index);
  solid->anchor.resize(solid->index.files.size());
  for (size_t f = 0; f < solid->index.files.size(); ++f) {
    const CatalogFile& file = solid->index.files[f];
    solid->anchor[f] = file.catalog != CATALOG_MISSING ? file.catalog : file.entry;
    if (file.catalog != CATALOG_MISSING) solid->files_of[file.catalog].push_back(f);
  }
  // A loss is told at its catalog, or at the next group's catalog when its
  // own was lost, or at the end.
  for (size_t l = 0; l < solid->index.losses.size(); ++l) {
    const CatalogLoss& loss = solid->index.losses[l];
    size_t at = loss.catalog;
    if (at == CATALOG_MISSING && loss.before_file < solid->index.files.size())
      at = solid->index.files[loss.before_file].catalog;
    solid->losses_at[at].push_back(l);
  }
  return 0;
}

size_t solid_position(const SolidArchive& solid, int64_t offset) {
  const auto found = solid.by_offset.find(offset);
  return found == solid.by_offset.end() ? CATALOG_MISSING : found->second;
}

void solid_report_loss(const CatalogLoss& loss) {
  std::fflush(stdout);
  if (loss.catalog != CATALOG_MISSING && !loss.why.empty())
    print_err("%s: %s: %s; the files it describes are lost\n", program_name,
              display_name(CATALOG_ENTRY_NAME).c_str(), loss.why.c_str());
  for (uint64_t n : loss.blocks)
    print_err("%s: %s: no catalog describes it; the files in it are lost\n", program_name,
              display_name(catalog_block_name(n).c_str()).c_str());
}

int solid_record_kind(const CatalogRecord& record) {
  const EntryInfo info = catalog_record_info(record);
  return entry_kind(&info);
}

std::vector<SolidFileState> solid_states(const SolidArchive& solid) {
  std::vector<SolidFileState> states(solid.index.files.size());
  for (size_t f = 0; f < states.size(); ++f) {
    states[f].lost = catalog_lost_ranges(solid.index.files[f]);
    sha256_init(&states[f].sha);
  }
  return states;
}

namespace {

bool wants(const std::vector<bool>* wanted, size_t f) { return wanted == nullptr || (*wanted)[f]; }

void add_lost(SolidFileState* state, uint64_t from, uint64_t to) {
  if (!state->lost.empty() && state->lost.back().second == from)
    state->lost.back().second = to;
  else
    state->lost.emplace_back(from, to);
  std::sort(state->lost.begin(), state->lost.end());
}

}  // namespace

void solid_check_block(const SolidArchive& solid, size_t position, EntryJob* job,
                       const std::vector<bool>* wanted) {
  const auto found = solid.index.uses.find(position);
  if (found == solid.index.uses.end()) return;
  job->verdicts.assign(found->second.size(), -1);
  const uint8_t* data = job->data != nullptr ? job->data->bytes() : nullptr;
  if (job->outcome == DECODE_FAILED || data == nullptr) return;
  for (size_t u = 0; u < found->second.size(); ++u) {
    const CatalogUse& use = found->second[u];
    const CatalogFile& file = solid.index.files[use.file];
    if (!wants(wanted, use.file) || file.pieces.size() != 1) continue;
    const CatalogPiece& piece = file.pieces[use.piece];
    uint8_t digest[32];
    sha256_buffer(data + piece.offset, piece.length, digest);
    job->verdicts[u] = std::memcmp(digest, file.record.sha256, 32) == 0 ? 1 : 0;
  }
}

namespace {

// The whole files of one block, hashed as its data streams by.  The pieces
// are taken in the order of their offsets; those that have begun and not
// yet ended are active (crafted pieces may overlap).
class BlockCheck : public DataObserver {
 public:
  BlockCheck(const SolidArchive& solid, const std::vector<CatalogUse>& uses, const std::vector<bool>* wanted)
      : solid_(solid), uses_(uses), checks_(uses.size()) {
    for (size_t u = 0; u < uses.size(); ++u) {
      const CatalogFile& file = solid.index.files[uses[u].file];
      if (wants(wanted, uses[u].file) && file.pieces.size() == 1) order_.push_back(u);
    }
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return piece(a).offset < piece(b).offset; });
    restart();
  }

  void restart() override {
    at_ = 0;
    next_ = 0;
    active_.clear();
    for (size_t u : order_) {
      sha256_init(&checks_[u].sha);
      checks_[u].verdict = -1;
    }
  }

  void data(const uint8_t* bytes, size_t size) override {
    const uint64_t end = at_ + size;
    while (next_ < order_.size() && piece(order_[next_]).offset < end) active_.push_back(order_[next_++]);
    size_t kept = 0;
    for (size_t a = 0; a < active_.size(); ++a) {
      const size_t u = active_[a];
      const CatalogPiece& p = piece(u);
      const uint64_t from = std::max<uint64_t>(p.offset, at_);
      const uint64_t to = std::min<uint64_t>(p.offset + p.length, end);
      if (from < to) sha256_update(&checks_[u].sha, bytes + (from - at_), to - from);
      if (p.offset + p.length <= end)
        conclude(u);
      else
        active_[kept++] = u;
    }
    active_.resize(kept);
    at_ = end;
  }

  // 1 or 0 for each whole file wanted, -1 for the other uses.
  void verdicts(std::vector<int>* out) {
    // Empty files at the very end of the block have begun only now.
    while (next_ < order_.size() && piece(order_[next_]).offset <= at_) active_.push_back(order_[next_++]);
    for (size_t u : active_)
      if (piece(u).offset + piece(u).length <= at_) conclude(u);
    out->assign(uses_.size(), -1);
    for (size_t u : order_) (*out)[u] = checks_[u].verdict < 0 ? 0 : checks_[u].verdict;
  }

 private:
  struct Check {
    Sha256Context sha;
    int verdict = -1;
  };

  const CatalogPiece& piece(size_t u) const {
    return solid_.index.files[uses_[u].file].pieces[uses_[u].piece];
  }
  void conclude(size_t u) {
    uint8_t digest[32];
    sha256_final(&checks_[u].sha, digest);
    checks_[u].verdict = std::memcmp(digest, solid_.index.files[uses_[u].file].record.sha256, 32) == 0 ? 1 : 0;
  }

  const SolidArchive& solid_;
  const std::vector<CatalogUse>& uses_;
  std::vector<Check> checks_;  // by use
  std::vector<size_t> order_;  // the uses checked, by offset
  std::vector<size_t> active_;
  size_t next_ = 0;
  uint64_t at_ = 0;  // data seen so far
};

}  // namespace

std::unique_ptr<DataObserver> solid_block_observer(const SolidArchive& solid, size_t position,
                                                   const std::vector<bool>* wanted) {
  const auto found = solid.index.uses.find(position);
  if (found == solid.index.uses.end()) return nullptr;
  for (const CatalogUse& use : found->second)
    if (solid.index.files[use.file].pieces.size() > 1) return nullptr;
  return std::make_unique<BlockCheck>(solid, found->second, wanted);
}

void solid_observed_verdicts(EntryJob* job) {
  auto* check = static_cast<BlockCheck*>(job->observer.get());
  check->verdicts(&job->verdicts);
  // As from kept data: a block that did not come back checks no file.
  if (job->outcome == DECODE_FAILED) std::fill(job->verdicts.begin(), job->verdicts.end(), -1);
}

SolidHasher::SolidHasher(int threads) {
  if (threads < 2) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Out of threads: every piece is hashed where it is handed over.
  }
}

SolidHasher::~SolidHasher() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SolidHasher::hash(Sha256Context* sha, std::shared_ptr<const DataSpool> data, uint64_t offset,
                       uint64_t length) {
  if (!thread_.joinable()) {
    sha256_update(sha, data->bytes() + offset, length);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0 || pending_ + length <= PENDING_BYTES; });
  queue_.push_back(Piece{sha, std::move(data), offset, length});
  pending_ += length;
  wake_.notify_all();
}

void SolidHasher::finish() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void SolidHasher::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped with nothing left
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    sha256_update(piece.sha, piece.data->bytes() + piece.offset, piece.length);
    piece.data.reset();
    lock.lock();
    busy_ = false;
    pending_ -= piece.length;
    done_.notify_all();
  }
}

void solid_block_committed(const SolidArchive& solid, size_t position, const EntryJob* job,
                           std::vector<SolidFileState>* states, const std::vector<bool>* wanted,
                           SolidHasher* hasher) {
  const auto found = solid.index.uses.find(position);
  if (found == solid.index.uses.end()) return;
  const uint8_t* data = job->data != nullptr ? job->data->bytes() : nullptr;
  // A block checked as it streamed keeps no data: its files' verdicts are in.
  const bool failed = job->outcome == DECODE_FAILED || job->data == nullptr ||
                      (data == nullptr && job->observer == nullptr) ||
                      job->data->size() != job->item.info.data_size;
  for (size_t u = 0; u < found->second.size(); ++u) {
    const CatalogUse& use = found->second[u];
    if (!wants(wanted, use.file)) continue;
    const CatalogFile& file = solid.index.files[use.file];
    const CatalogPiece& piece = file.pieces[use.piece];
    SolidFileState& state = (*states)[use.file];
    if (failed) {
      add_lost(&state, piece.file_offset, piece.file_offset + piece.length);
    } else if (file.pieces.size() == 1) {
      state.mismatch = u >= job->verdicts.size() || job->verdicts[u] != 1;
    } else if (state.lost.empty() && piece.file_offset == state.fed) {
      hasher->hash(&state.sha, job->data, piece.offset, piece.length);
      state.fed += piece.length;
    }
  }
}

int solid_verdict(const SolidArchive& solid, size_t f, SolidFileState* state) {
  const CatalogFile& file = solid.index.files[f];
  if (!state->lost.empty()) {
    uint64_t lost = 0;
    for (const auto& range : state->lost) lost += range.second - range.first;
    return lost >= file.record.size ? SOLID_LOST : SOLID_PARTIAL;
  }
  if (file.pieces.size() == 1) return state->mismatch ? SOLID_MISMATCH : SOLID_OK;
  if (state->fed != file.record.size) return SOLID_MISMATCH;
  uint8_t digest[32];
  sha256_final(&state->sha, digest);
  state->fed = UINT64_MAX;  // finalized
  return std::memcmp(digest, file.record.sha256, 32) == 0 ? SOLID_OK : SOLID_MISMATCH;
}

void solid_report_file(const CatalogFile& file, int verdict, const SolidFileState& state,
                       const char* tail) {
  if (verdict == SOLID_OK) return;
  std::fflush(stdout);
  const std::string name = display_name(file.record.name.c_str());
  if (verdict != SOLID_PARTIAL) {
    print_err("%s: %s: cannot be recovered%s\n", program_name, name.c_str(), tail);
    return;
  }
  for (const auto& range : state.lost)
    print_err("%s: %s: bytes %llu..%llu cannot be recovered\n", program_name, name.c_str(),
              static_cast<unsigned long long>(range.first),
              static_cast<unsigned long long>(range.second));
}

const char* solid_record_problem(const CatalogRecord& record, EarlierFiles* earlier) {
  EntryInfo info = catalog_record_info(record);
  const int kind = entry_kind(&info);
  std::string data;
  if (kind == ENTRY_KIND_SYMLINK || kind == ENTRY_KIND_HARDLINK) data = record.target;
  if (kind == ENTRY_KIND_CHAR_DEVICE || kind == ENTRY_KIND_BLOCK_DEVICE) data.assign(8, '\0');
  const char* problem = nullptr;
  if (kind != ENTRY_KIND_FILE)
    problem = entry_problem(&info, reinterpret_cast<const uint8_t*>(data.data()), data.size(), *earlier);
  if (kind == ENTRY_KIND_FILE) earlier->insert(record.name);
  return problem;
}
