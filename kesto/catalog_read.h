// The reading modes on an archive with catalogs: the file index of a
// seekable source (archive/catalog_index.h), what the modes print of it, and
// the checks of a file's data against its record.  An archive without block
// or catalog entries is never loaded here: the modes read it entry by entry
// as they always have.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/catalog_index.h"
#include "archive/checksum.h"
#include "kesto/read_jobs.h"
#include "kesto/reader.h"

// Readers keep one block's data in memory; -B allows none larger.
constexpr uint64_t SOLID_BLOCK_DATA_MAX = uint64_t{256} << 20;

struct SolidArchive {
  std::vector<SourceItem> items;  // every item of the source in file order (names owned)
  CatalogIndex index;
  std::map<int64_t, size_t> by_offset;  // an item's offset to its position
  std::vector<size_t> anchor;           // by file: the position it is reported at
  std::map<size_t, std::vector<size_t>> files_of;   // a catalog's position: its files, in order
  std::map<size_t, std::vector<size_t>> losses_at;  // a catalog's position (CATALOG_MISSING:
                                                    // the end): the losses reported there
  std::set<size_t> rebuilt_catalogs;  // catalogs whose lost blocks the recovery record rebuilt
  ~SolidArchive();
};

// What the blocks gave of one file in blocks, gathered as their jobs commit.
struct SolidFileState {
  std::vector<std::pair<uint64_t, uint64_t>> lost;  // [from, to) byte ranges, in file order
  bool mismatch = false;  // the data came back but is not what its SHA-256 says
  Sha256Context sha;      // a file of several pieces, hashed in order at the commits
  uint64_t fed = 0;       // its bytes hashed so far
};

// The verdict on a file in blocks once every block it uses has committed.
enum SolidVerdict { SOLID_OK = 0, SOLID_LOST = 1, SOLID_PARTIAL = 2, SOLID_MISMATCH = 3 };

// The states of every file, the missing pieces already lost.
std::vector<SolidFileState> solid_states(const SolidArchive& solid);

// On the worker of block `position`: 1 (matches) or 0 in job->verdicts for
// each use that is a whole file, -1 for a piece of a larger one.  `wanted`
// (may be null) picks the files to check.
void solid_check_block(const SolidArchive& solid, size_t position, EntryJob* job,
                       const std::vector<bool>* wanted);

// An observer of block `position`'s data that checks each whole file in it
// (picked by `wanted`, may be null) against its SHA-256 as the data streams
// by, so that the block need not be kept in memory; null when the block
// holds a piece of a larger file (whose pieces are hashed in order from the
// kept data at the commits).
std::unique_ptr<DataObserver> solid_block_observer(const SolidArchive& solid, size_t position,
                                                   const std::vector<bool>* wanted);
// What solid_check_block gives, from the observer of the job instead of
// kept data.
void solid_observed_verdicts(EntryJob* job);

// The pieces of large files hashed in file order on a thread of their own,
// handed over by the block commits in their order, so that the committing
// worker goes back to decoding.  A commit that would leave more than
// PENDING_BYTES of pieces waiting waits for the hasher first.  With one
// thread (-j 1) a piece is hashed at once, where it is handed over.
class SolidHasher {
 public:
  static constexpr uint64_t PENDING_BYTES = uint64_t{64} << 20;
  explicit SolidHasher(int threads);
  ~SolidHasher();  // hashes what is left
  SolidHasher(const SolidHasher&) = delete;
  SolidHasher& operator=(const SolidHasher&) = delete;

  // Feeds `length` bytes of `data` from `offset` on to *sha, after every
  // piece handed over before.
  void hash(Sha256Context* sha, std::shared_ptr<const DataSpool> data, uint64_t offset, uint64_t length);
  // Returns once every piece handed over so far is hashed.
  void finish();

 private:
  struct Piece {
    Sha256Context* sha;
    std::shared_ptr<const DataSpool> data;
    uint64_t offset, length;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Piece> queue_;
  uint64_t pending_ = 0;  // bytes waiting or being hashed
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// At the commit of block `position`: its files' states take what the job
// gave (lost pieces when it failed, verdicts, the pieces of large files
// hashed in order, by `hasher`).
void solid_block_committed(const SolidArchive& solid, size_t position, const EntryJob* job,
                           std::vector<SolidFileState>* states, const std::vector<bool>* wanted,
                           SolidHasher* hasher);

// The verdict on file `f`; the hasher that took its pieces has finished them.
int solid_verdict(const SolidArchive& solid, size_t f, SolidFileState* state);

// The message lines of a file that is not SOLID_OK, in the words of the
// per-entry lines: "kesto: NAME: cannot be recovered" + `tail`, or one
// "kesto: NAME: bytes FROM..TO cannot be recovered" per lost range.
void solid_report_file(const CatalogFile& file, int verdict, const SolidFileState& state,
                       const char* tail);

// Whether the seekable source holds a block or a catalog entry (by the
// names of its index; nothing is read).
bool solid_source(const ArchiveSource* source);

// Reads every item of the source and builds the index, decoding each catalog
// once, on up to `threads` threads ahead of the build (what the decoding
// prints is dropped: the modes report a catalog's loss themselves).  The
// source is rewound to its first item after.  0; 3 after the source's
// message when an item cannot be read.
int solid_load(ArchiveSource* source, SolidArchive* solid, int threads);

// The position of the source item at `offset`, or CATALOG_MISSING.
size_t solid_position(const SolidArchive& solid, int64_t offset);

// "kesto: ./kesto-catalog: WHY; the files it describes past that are lost"
// and one "kesto: ./kesto-block-N: no catalog describes it; the files in it
// are lost" per block of the loss.
void solid_report_loss(const CatalogLoss& loss);

// The record's kind, as entry_kind gives it for an entry.
int solid_record_kind(const CatalogRecord& record);

// Null when the record can be what its kind says (a link's target, a hard
// link naming a regular file met before it in *earlier); else why not, as
// entry_problem tells it.  Notes a regular file's name in *earlier.
const char* solid_record_problem(const CatalogRecord& record, EarlierFiles* earlier);
