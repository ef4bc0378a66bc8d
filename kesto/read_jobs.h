// The entries of an archive decoded on the ordered pipeline, one job per
// entry, for -T and -x: the producer takes items from the entry source and
// submits a job for each wanted entry; a worker decodes the entry, streaming
// its stored bytes through the entry decoder into a DataSpool; the commit
// function of the mode then acts on the result, strictly in archive order.
//
// Where the stored bytes come from: a regular file is read by the worker
// with pread; a stream's entry of at most PIPELINE_JOB_BYTES stored bytes is
// read by the producer and handed over in memory; a larger one is decoded on
// the producer's thread once every job before it has been committed.
// Messages of the source itself (a truncated stream) are printed after the
// jobs before them are committed, so the output never depends on -j.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/fd.h"
#include "common/progress.h"
#include "kesto/reader.h"

// An entry whose plain decoding fails is decoded again whole, with the
// candidate repairs beyond t, when its stored bytes are at most this many.
constexpr uint64_t CANDIDATE_MAX_BYTES = uint64_t{64} << 20;

// Sees an entry's data as it is decoded, in order from its first byte; a
// second decoding of the entry (from the recovery record, or whole with the
// candidate repairs) begins with restart().
class DataObserver {
 public:
  virtual ~DataObserver() = default;
  virtual void data(const uint8_t* bytes, size_t size) = 0;
  virtual void restart() = 0;
};

// The decoded data of one entry.  Up to `keep` bytes stay in memory; beyond
// that they go to a temporary file in spill_dir (-x), or, without a spill
// directory, are only counted (-T needs the bytes of small entries only).
// The temporary file is removed with the spool unless it was taken.
class DataSpool {
 public:
  DataSpool(int spill_dir, uint64_t keep) : spill_dir_(spill_dir), keep_(keep) {}
  ~DataSpool() { clear(); }
  DataSpool(const DataSpool&) = delete;
  DataSpool& operator=(const DataSpool&) = delete;

  // The sink of the decoder: 0, or the errno of a failed spill.
  int write(const uint8_t* bytes, size_t size);
  // Drops everything written so far (and restarts the observer).
  void reset();
  // Every byte written is shown to `observer` too (null: none); it must
  // outlive the writes and resets.
  void observe(DataObserver* observer) { observer_ = observer; }
  // Makes room in memory for `size` bytes of data that will be kept there
  // (no more than the spool keeps), so that a large block is not copied as
  // its buffer grows.
  void reserve(uint64_t size);

  uint64_t size() const { return size_; }
  // The bytes when all of them are in memory, else null.
  const uint8_t* bytes() const;
  // The first bytes of the data (up to sizeof head_), kept however large it
  // is: they tell a damaged recovery record by its magic.
  const uint8_t* head() const { return head_; }
  size_t head_size() const { return head_size_; }

  // Starts the temporary file at once, so that even empty data has one.  0
  // or an errno value.
  int begin_file();
  // The data is complete and proven: the temporary file gets its permission
  // bits and time, its writeback is started (the extraction is synced as a
  // whole at its end) and it is closed.  0 or an errno value.
  int seal(uint32_t mode, int64_t mtime);
  // As seal, with `apply` giving the file its mode, time and the rest of
  // what is restored (on the open descriptor) instead.
  int seal_applied(const std::function<void(int fd)>& apply);
  bool spilled() const { return !file_name_.empty(); }
  bool sealed() const { return sealed_; }
  int spill_fd() const { return file_.fd; }  // -1 once sealed
  int spill_dir() const { return spill_dir_; }
  const std::string& spill_name() const { return file_name_; }
  dev_t device() const { return device_; }  // sealed: the file's identity
  ino_t inode() const { return inode_; }
  // Closes the temporary file's descriptor and keeps its name, so that many
  // files in progress hold no descriptor; reopen_file opens it again (for
  // seal).  0 or an errno value.
  int close_file();
  int reopen_file();
  // The spill file is the caller's now (renamed away); the spool forgets it.
  void release_spill();

 private:
  int append(const uint8_t* bytes, size_t size);
  void clear();

  DataObserver* observer_ = nullptr;
  int spill_dir_;
  uint64_t keep_;
  uint64_t size_ = 0;
  bool dropped_ = false;
  bool sealed_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::vector<uint8_t> memory_;
  uint8_t head_[16] = {};
  size_t head_size_ = 0;
  UniqueFd file_;
  std::string file_name_;
};

// Creates a new ".kesto-tmp-XXXXXX" in dir_fd through `create` (given the
// candidate name; it returns a descriptor or 0, or -1 with errno; EEXIST
// tries another name).  Its result, or -1 with errno.
int create_unique_at(const std::function<int(const char*)>& create, std::string* name);

// One entry's job.
struct EntryJob {
  SourceItem item;                   // the header; the name is owned
  std::vector<std::string> earlier;  // regular files before it that had no job of their own
  bool decode = true;                // false: the commit acts on the header alone
  bool as_file = false;              // the data goes to a temporary file, sealed with the
  uint32_t file_mode = 0;            //   mode and time below once proven
  uint64_t keep = 0;                 // the DataSpool's bytes in memory (EntryJobs::keep unless wanted changes it)
  std::string clean;                 // -x: the entry's cleaned relative path
  // The results of the work.
  int read_status = 0;               // 3 when the stored bytes could not be read
  int outcome = DECODE_FAILED;       // a DecodeOutcome
  int32_t corrected = 0;
  uint64_t rebuilt = 0;              // blocks of its header or stored bytes rebuilt from the
                                     //   recovery record in memory (the outcome is then intact)
  int spool_error = 0;               // the errno of a failed spill, or 0
  std::shared_ptr<DataSpool> data;   // shared: a mode may hand it on past the commit
  std::unique_ptr<DataObserver> observer;  // set by EntryJobs::wanted: sees the data as it comes
  // What EntryJobs::after_decode leaves for the commit (the files of a block).
  std::vector<int> verdicts;
  std::vector<std::unique_ptr<DataSpool>> files;

  ~EntryJob() { source_item_free(&item); }
};

struct EntryJobs {
  int threads;
  int spill_dir;            // DataSpool's spill directory, or -1
  uint64_t keep;            // DataSpool's bytes in memory
  Progress* progress;       // advanced by each item's bytes at its commit; may be null
  EarlierFiles* earlier;    // kept up to date for each commit: the regular files before the entry
  uint64_t* damaged;        // counts the damaged spans, each reported in its place; may be null
  uint64_t* hidden;         // counts the entries passed over in silence (a recovery record); may be null
  // On the producer: false when the entry gets no job.
  std::function<bool(EntryJob* job)> wanted;
  // On the worker, after a decoded job's decode (may be empty): the mode's
  // own work on the data, left in the job for its commit.
  std::function<void(EntryJob* job)> after_decode;
  // In archive order: 0 to go on, anything else stops the run with that status.
  std::function<int(EntryJob* job)> commit;
};

// Runs the jobs of every entry of the source.  0 after the last item; the
// first nonzero commit result; or the source's status (3) after its message.
int run_entry_jobs(ArchiveSource* source, const EntryJobs& jobs);
