// Entries decoded on the ordered pipeline.  A job streams its entry's stored
// bytes through the entry decoder in pieces of 1 MiB; when that fails and the
// entry is small enough, the whole-buffer decoder runs instead, with its
// candidate repairs and its messages, exactly as a sequential run decodes.
// The producer's own reads print through a capture: when something was
// captured (the source met the end of a truncated stream), every job before
// is committed first and the text is printed after them.
#include "kesto/read_jobs.h"

#include "archive/media.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include "archive/catalog.h"
#include "archive/entry_kind.h"
#include "archive/entry_stream.h"
#include "archive/support.h"
#include "common/fd.h"
#include "common/budget.h"
#include "common/pipeline.h"

namespace {

constexpr uint64_t READ_PIECE = uint64_t{1} << 20;
constexpr uint64_t READ_BUDGET_BASE = uint64_t{64} << 20;
constexpr uint64_t READ_BUDGET_PER_THREAD = uint64_t{16} << 20;

// A proven file's temporary file gets its mode and time on the worker.
void seal_job(EntryJob* job) {
  if (!job->as_file) return;
  const int error = job->data->seal(job->file_mode, job->item.info.mtime);
  if (error != 0) {
    job->spool_error = error;
    job->outcome = DECODE_FAILED;
  }
}

// Seekable entries of at most this many stored bytes keep them as read, so
// that a rebuild from the recovery record checks them in memory instead of
// reading them again (a job holds them only while it decodes).
constexpr uint64_t REBUILD_KEEP_BYTES = uint64_t{16} << 20;

// Decodes the job's entry again with its stored bytes read through the
// archive's recovery record, which rebuilds their lost blocks in memory; the
// first `held` bytes are in `read` already, as source_read_stored gave them.
// True when that gave the data back (the job's results set); false leaves the
// job for the candidate repairs, with its spool emptied (and a spill error,
// if one stopped it, in spool_error).
bool decode_rebuilt(ArchiveSource* source, EntryJob* job, uint8_t* read, uint64_t held) {
  const EntryInfo& info = job->item.info;
  DataSpool* spool = job->data.get();
  auto fail = [&] {
    spool->reset();
    return false;
  };
  spool->reset();
  if (job->as_file && (job->spool_error = spool->begin_file()) != 0) return false;
  EntryDecoderOwner decoder(entry_decoder_open(
      &info, [spool](const uint8_t* bytes, size_t size) { return spool->write(bytes, size); }));
  std::vector<uint8_t> piece;
  uint64_t rebuilt = 0;
  int fed = 0;
  for (uint64_t at = 0; at < info.stored_size && fed == 0;) {
    const uint64_t n = std::min(info.stored_size - at, READ_PIECE);
    uint64_t blocks = 0;
    uint8_t* bytes = nullptr;
    if (at + n <= held) {
      bytes = read + at;
      if (source_verify_rebuilt(source, &job->item, at, bytes, n, &blocks) != 0) return fail();
    } else {
      piece.resize(n);
      bytes = piece.data();
      if (source_read_rebuilt(source, &job->item, at, bytes, n, &blocks) != 0) return fail();
    }
    rebuilt += blocks;
    fed = entry_decoder_write(decoder.get(), bytes, n);
    at += n;
  }
  if (fed > 1) {
    job->spool_error = fed;
    job->outcome = DECODE_FAILED;
    return true;
  }
  // Nothing rebuilt: the damage is not one the record knows of.
  if (rebuilt == 0 || fed != 0) return fail();
  EntryDecodeResult result{};
  const int finished = entry_decoder_finish(decoder.get(), &result);
  if (finished > 1) {
    job->spool_error = finished;
    job->outcome = DECODE_FAILED;
    return true;
  }
  if (finished != 0 || result.outcome != ENTRY_DECODE_INTACT) return fail();
  job->outcome = result.corrected > 0 ? DECODE_CORRECTED : DECODE_INTACT;
  job->corrected = result.corrected;
  job->rebuilt += rebuilt;
  seal_job(job);
  return true;
}

// Decodes the job's entry from `stored` (all its stored bytes in memory) or,
// when null, from the source.  Fills the job's results.
void decode_job(ArchiveSource* source, const uint8_t* stored, EntryJob* job, int spill_dir,
                uint64_t keep) {
  const EntryInfo& info = job->item.info;
  job->rebuilt = job->item.rebuilt;
  job->data = std::make_shared<DataSpool>(spill_dir, keep);
  DataSpool* spool = job->data.get();
  spool->observe(job->observer.get());
  // A block kept whole in memory is decoded into a buffer of its size.
  if (!job->as_file && info.data_size <= keep && info.data_size >= READ_PIECE) spool->reserve(info.data_size);
  if (job->as_file) {
    job->spool_error = spool->begin_file();
    if (job->spool_error != 0) return;
  }
  EntryDecoderOwner decoder(entry_decoder_open(
      &info, [spool](const uint8_t* bytes, size_t size) { return spool->write(bytes, size); }));
  // A stream's large entry is read once: its bytes are kept for the
  // whole-buffer decoder in case the plain strip fails.
  std::vector<uint8_t> kept;
  const bool keep_stored = stored == nullptr && !source->seekable &&
                           info.stored_size <= CANDIDATE_MAX_BYTES;
  // A file's entry keeps what it read for a rebuild from the record.
  std::vector<uint8_t> read;
  uint64_t held = 0;
  if (stored == nullptr && source->seekable && info.stored_size <= REBUILD_KEEP_BYTES)
    read.resize(info.stored_size);
  std::vector<uint8_t> piece;
  int fed = 0;
  for (uint64_t at = 0; at < info.stored_size;) {
    // Once damage is known the rest is not needed, except a stream's bytes
    // that the whole-buffer decoder will take.
    if (fed != 0 && !keep_stored) break;
    const uint64_t n = info.stored_size - at < READ_PIECE ? info.stored_size - at : READ_PIECE;
    const uint8_t* bytes = nullptr;
    if (stored != nullptr) {
      bytes = stored + at;
    } else if (!read.empty()) {
      job->read_status = source_read_stored(source, &job->item, at, read.data() + at, n);
      if (job->read_status != 0) return;
      bytes = read.data() + at;
      held = at + n;
    } else {
      piece.resize(n);
      job->read_status = source_read_stored(source, &job->item, at, piece.data(), n);
      if (job->read_status != 0) return;
      if (keep_stored) kept.insert(kept.end(), piece.begin(), piece.end());
      bytes = piece.data();
    }
    if (fed == 0) fed = entry_decoder_write(decoder.get(), bytes, n);
    at += n;
  }
  EntryDecodeResult result{};
  const int finished = fed > 1 ? fed : entry_decoder_finish(decoder.get(), &result);
  if (finished > 1) {
    job->spool_error = finished;
    job->outcome = DECODE_FAILED;
    return;
  }
  if (result.outcome == ENTRY_DECODE_INTACT) {
    job->outcome = result.corrected > 0 ? DECODE_CORRECTED : DECODE_INTACT;
    job->corrected = result.corrected;
    seal_job(job);
    return;
  }
  // Lost blocks that the recovery record rebuilds, before any guesswork.
  if (source->seekable && decode_rebuilt(source, job, read.data(), held)) return;
  read = std::vector<uint8_t>();
  if (job->spool_error != 0) return;
  spool->reset();
  if (job->as_file) {
    job->spool_error = spool->begin_file();
    if (job->spool_error != 0) return;
  }
  if (info.stored_size > CANDIDATE_MAX_BYTES) {
    if (result.outcome == ENTRY_DECODE_CRC16) report_crc16_mismatch(info.crc16, result.crc16);
    job->outcome = DECODE_FAILED;
    return;
  }
  // The whole-buffer decoder with its candidates, on the stored bytes again.
  std::vector<uint8_t> whole;
  if (stored == nullptr && source->seekable) {
    whole.resize(info.stored_size);
    job->read_status = source_read_stored(source, &job->item, 0, whole.data(), whole.size());
    if (job->read_status != 0) return;
    stored = whole.data();
  } else if (stored == nullptr) {
    if (kept.size() != info.stored_size) {
      job->outcome = DECODE_FAILED;
      return;
    }
    stored = kept.data();
  }
  uint8_t* data = nullptr;
  uint64_t size = 0;
  job->outcome = decode_stored_entry(&info, stored, &data, &size, &job->corrected);
  if (data != nullptr) {
    const int error = spool->write(data, size);
    std::free(data);
    if (error != 0) {
      job->spool_error = error;
      job->outcome = DECODE_FAILED;
      return;
    }
    seal_job(job);
  }
}

// The producer's call into the source, with what it prints captured.
struct ProducerCall {
  CapturedMessages messages;
  int status;
};

}  // namespace

int create_unique_at(const std::function<int(const char*)>& create, std::string* name) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != sizeof random) return -1;
    std::string candidate = ".kesto-tmp-";
    for (unsigned char r : random) candidate += letters[r % 62];
    const int rc = create(candidate.c_str());
    if (rc >= 0) {
      *name = candidate;
      return rc;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

void DataSpool::reset() {
  if (observer_ != nullptr) observer_->restart();
  clear();
}

void DataSpool::clear() {
  file_.reset();
  if (!file_name_.empty()) unlinkat(spill_dir_, file_name_.c_str(), 0);
  sealed_ = false;
  file_name_.clear();
  memory_.clear();
  memory_.shrink_to_fit();
  size_ = 0;
  head_size_ = 0;
  dropped_ = false;
}

void DataSpool::reserve(uint64_t size) {
  if (size <= keep_ && !spilled() && !dropped_) memory_.reserve(size);
}

void DataSpool::release_spill() {
  file_.reset();
  file_name_.clear();
  sealed_ = false;
}

int DataSpool::close_file() {
  if (file_.fd < 0) return 0;
  return ::close(file_.release()) == 0 ? 0 : errno;
}

int DataSpool::reopen_file() {
  if (file_.fd >= 0 || file_name_.empty()) return 0;
  file_ = UniqueFd(openat(spill_dir_, file_name_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  return file_.fd >= 0 ? 0 : errno;
}

const uint8_t* DataSpool::bytes() const {
  if (dropped_ || spilled()) return nullptr;
  return memory_.data();
}

int DataSpool::begin_file() {
  if (spilled() || spill_dir_ < 0) return 0;
  file_ = UniqueFd(create_unique_at(
      [this](const char* candidate) {
        return openat(spill_dir_, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
      },
      &file_name_));
  if (file_.fd < 0) {
    file_name_.clear();
    return errno != 0 ? errno : EIO;
  }
  const bool written = fd_write_all(file_.fd, memory_.data(), memory_.size());
  memory_.clear();
  memory_.shrink_to_fit();
  return written ? 0 : errno;
}

int DataSpool::seal(uint32_t mode, int64_t mtime) {
  const int fd = file_.fd;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_nsec = 0;
  if (fd < 0 || fchmod(fd, mode) != 0 || futimens(fd, times) != 0) return errno != 0 ? errno : EIO;
  return seal_applied(nullptr);
}

int DataSpool::seal_applied(const std::function<void(int fd)>& apply) {
  const int fd = file_.fd;
  if (fd < 0) return EBADF;
  if (apply) apply(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return errno != 0 ? errno : EIO;
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  device_ = st.st_dev;
  inode_ = st.st_ino;
  if (::close(file_.release()) != 0) return errno;
  sealed_ = true;
  return 0;
}

int DataSpool::write(const uint8_t* bytes, size_t size) {
  if (observer_ != nullptr && size > 0) observer_->data(bytes, size);
  const int error = append(bytes, size);
  // The decoder's own results are 0 and 1: a failed write is never 1.
  return error == 1 ? EIO : error;
}

int DataSpool::append(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  if (head_size_ < sizeof head_) {
    const size_t n = std::min(size, sizeof head_ - head_size_);
    std::memcpy(head_ + head_size_, bytes, n);
    head_size_ += n;
  }
  size_ += size;
  if (file_.fd >= 0) return fd_write_all(file_.fd, bytes, size) ? 0 : errno;
  if (dropped_) return 0;
  if (memory_.size() + size <= keep_) {
    memory_.insert(memory_.end(), bytes, bytes + size);
    return 0;
  }
  if (spill_dir_ < 0) {
    dropped_ = true;
    memory_.clear();
    memory_.shrink_to_fit();
    return 0;
  }
  const int started = begin_file();
  if (started != 0) return started;
  return fd_write_all(file_.fd, bytes, size) ? 0 : errno;
}

namespace {

// The memory that finished jobs and a stream's handed-over bytes may hold at
// once.  A job counts what it may keep of its data and, from a stream, its
// stored bytes; the producer waits while a new job would exceed the budget
// (one job alone always fits).  The pipeline's window is widened, as the
// budget bounds the memory: so one long job at the head does not leave the
// workers without work behind it.
constexpr size_t WINDOW_JOBS_PER_THREAD = 1024;

Pipeline* open_pipeline(int threads) {
  Pipeline* pipeline = pipeline_open(threads, -1, 0);
  if (pipeline == nullptr) die_out_of_memory();
  pipeline_set_window(pipeline, WINDOW_JOBS_PER_THREAD * static_cast<size_t>(threads < 1 ? 1 : threads));
  return pipeline;
}

}  // namespace

int run_entry_jobs(ArchiveSource* source, const EntryJobs& jobs) {
  Pipeline* pipeline = open_pipeline(jobs.threads);
  MemoryBudget budget;
  budget.limit = READ_BUDGET_BASE + READ_BUDGET_PER_THREAD * static_cast<uint64_t>(jobs.threads < 1 ? 1 : jobs.threads);
  int64_t committed_end = 0;  // progress: the bytes of the archive behind the last commit
  int failure = 0;

  auto commit = [&jobs, &committed_end, source](EntryJob* job) {
    // Unreadable bytes up to the end of this entry are told before its outcome.
    if (source->seekable) media_report_through(source->fd, job->item.end);
    if (jobs.earlier != nullptr)
      for (const std::string& name : job->earlier) jobs.earlier->insert(name);
    const int status = job->read_status != 0 ? job->read_status : jobs.commit(job);
    if (jobs.earlier != nullptr) earlier_files_note(jobs.earlier, &job->item.info);
    if (jobs.progress != nullptr && job->item.end > committed_end) {
      progress_advance(jobs.progress, static_cast<uint64_t>(job->item.end - committed_end));
      committed_end = job->item.end;
    }
    return status;
  };
  // Commits everything in flight; the pipeline starts anew after.
  auto drain = [&]() {
    const int status = pipeline_finish(pipeline, nullptr);
    pipeline = open_pipeline(jobs.threads);
    return status;
  };
  // What the producer's reads print goes out after the jobs before them.
  auto producer = [&](const std::function<int()>& call) {
    CapturedMessages messages;
    int status = 0;
    {
      MessageCapture capture(&messages);
      status = call();
    }
    if (!messages.empty()) {
      const int drained = drain();
      if (drained != 0) return drained;  // a sequential run stopped before this read
      replay_messages(messages);
    }
    return status;
  };

  std::vector<std::string> earlier;  // regular files without a job since the last job
  for (;;) {
    auto job = std::make_unique<EntryJob>();
    const int next = producer([&] { return source_next(source, &job->item); });
    if (next != 1) {
      failure = next;
      break;
    }
    if (job->item.kind == SOURCE_DAMAGED) {
      // Reported in its place among the commits.
      EntryJob* raw = job.release();
      failure = pipeline_submit(
          pipeline, [](PipelineJob*) { return 0; },
          [raw, source, &jobs, pipeline](int work_status) {
            const std::unique_ptr<EntryJob> owned(raw);
            if (work_status != 0 || pipeline_failure(pipeline) != 0) return work_status;
            source_report_damaged(source, &raw->item);
            if (jobs.damaged != nullptr) ++*jobs.damaged;
            return 0;
          });
      if (failure != 0) {
        delete raw;  // dropped by the failed pipeline
        break;
      }
      continue;
    }
    job->keep = jobs.keep;
    // A stream of ordinary entries may carry catalogs that add to them: not files.
    const bool hidden = job->item.kind == SOURCE_ENTRY && source_item_hidden(&job->item);
    if (hidden && jobs.hidden != nullptr) ++*jobs.hidden;
    const bool wanted = job->item.kind == SOURCE_ENTRY && !hidden &&
                        (source->seekable || !catalog_entry_is_catalog(&job->item.info)) &&
                        jobs.wanted(job.get());
    if (!wanted) {
      if (job->item.kind == SOURCE_ENTRY && entry_kind(&job->item.info) == ENTRY_KIND_FILE)
        earlier.emplace_back(job->item.info.name);
      continue;
    }
    job->earlier = std::move(earlier);
    earlier.clear();
    const int spill_dir = jobs.spill_dir;
    const uint64_t keep = job->keep;
    if (!job->decode) {
      EntryJob* raw = job.release();
      failure = pipeline_submit(
          pipeline, [](PipelineJob*) { return 0; },
          [raw, commit, pipeline](int work_status) {
            const std::unique_ptr<EntryJob> owned(raw);
            if (work_status != 0 || pipeline_failure(pipeline) != 0) return work_status;
            return commit(raw);
          });
      if (failure != 0) {
        delete raw;  // dropped by the failed pipeline
        break;
      }
      continue;
    }
    if (!source->seekable && job->item.info.stored_size > PIPELINE_JOB_BYTES) {
      // Too large to hand over: decoded here, after every job before it.
      failure = drain();
      if (failure != 0) break;
      decode_job(source, nullptr, job.get(), spill_dir, keep);
      if (jobs.after_decode) jobs.after_decode(job.get());
      failure = commit(job.get());
      if (failure != 0) break;
      continue;
    }
    const EntryInfo& info = job->item.info;
    const uint64_t cost = std::min(info.data_size, keep) + (source->seekable ? 0 : info.stored_size);
    budget_take(&budget, cost);
    std::shared_ptr<std::vector<uint8_t>> stored;
    if (!source->seekable) {
      stored = std::make_shared<std::vector<uint8_t>>(info.stored_size);
      EntryJob* raw = job.get();
      const int read = producer([&] {
        return source_read_stored(source, &raw->item, 0, stored->data(), stored->size());
      });
      if (read != 0) {
        budget_give(&budget, cost);
        failure = read;
        break;
      }
    }
    EntryJob* raw = job.release();
    MemoryBudget* held = &budget;
    failure = pipeline_submit(
        pipeline,
        [raw, source, stored, spill_dir, keep, &jobs](PipelineJob*) {
          decode_job(source, stored ? stored->data() : nullptr, raw, spill_dir, keep);
          if (jobs.after_decode) jobs.after_decode(raw);
          return 0;
        },
        [raw, commit, pipeline, held, cost, stored](int work_status) mutable {
          const std::unique_ptr<EntryJob> owned(raw);
          stored.reset();
          int status = work_status;
          if (work_status == 0 && pipeline_failure(pipeline) == 0) status = commit(raw);
          owned->data.reset();
          budget_give(held, cost);
          return status;
        });
    if (failure != 0) {
      delete raw;  // dropped by the failed pipeline
      budget_give(&budget, cost);
      break;
    }
  }
  const int finished = pipeline_finish(pipeline, nullptr);
  if (failure == 0 || finished != 0) failure = finished;
  if (jobs.progress != nullptr && failure == 0 && source->file_size > committed_end)
    progress_advance(jobs.progress, static_cast<uint64_t>(source->file_size - committed_end));
  return failure;
}
