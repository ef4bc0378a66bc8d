// -c: a new archive from files, directories, links and special files.  The
// tree walk (kesto/walk.h) yields the nodes in a fixed order; each becomes
// one job of the ordered pipeline, which encodes entries on the worker
// threads and writes them to the archive strictly in walk order, so the
// archive and every line printed are the same for every thread count.
//
// A job reserves its entry header, streams the data through the entry
// encoder in pieces (the stored bytes go out as they are made) and fills the
// header in once the sizes and the SHA-256 are known.  A member that comes
// out no shorter than its data is dropped: the job rewinds, reads the file
// again from its start and stores it as it is; the second read must give the
// same SHA-256, or the file changed while it was read.
//
// The archive is written into a temporary file beside the target and renamed
// into place only when complete and on stable storage, so a failed run never
// leaves a partial archive under the target name.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/entry_stream.h"
#include "archive/format.h"
#include "archive/recovery.h"
#include "archive/support.h"
#include "common/pipeline.h"
#include "common/progress.h"
#include "common/frame.h"
#include "common/owners.h"
#include "kesto/modes.h"
#include "kesto/paths.h"
#include "kesto/walk.h"

namespace {

// Data is read in pieces of this size, into one buffer per thread.
constexpr size_t READ_PIECE = size_t{1} << 20;

// What a job tells its commit.
enum JobOutcome {
  JOB_STORED = 0,   // the entry is written
  JOB_NOTICE,       // no entry: a line to print
  JOB_SKIPPED,      // no entry: the node was left out, with a line saying why
  JOB_WRITE_FAILED, // the archive could not be written (the pipeline holds the error)
  JOB_FAILED,       // a line saying why; the run ends with status 2
};

// One node on its way through the pipeline.  The message is printed by the
// commit, in order, and only while the archive is still being written, so a
// failed run prints what a sequential run would have printed before it.
struct JobState {
  WalkNode node;
  std::string message;
  uint64_t written = 0;     // bytes of the entry in the archive
  uint64_t data_bytes = 0;  // bytes of data read, for the progress line
};

struct Writer {
  const KestoOptions* opts = nullptr;
  Pipeline* pipeline = nullptr;
  uint32_t skipped = 0;  // paths left out, for the exit status
  bool failed = false;   // a job's failure was reported
  // Kept by the commits, in archive order.
  uint64_t offset = ARCHIVE_HEADER_SIZE;  // where the next entry starts
  std::vector<uint64_t> entry_offsets;    // where each entry starts
  Progress progress{};
};

// The pieces read from a file, the same buffer for every job of a thread.
uint8_t* read_buffer() {
  thread_local std::unique_ptr<uint8_t, FreeDeleter> buffer;
  if (!buffer) buffer.reset(static_cast<uint8_t*>(must_alloc(READ_PIECE)));
  return buffer.get();
}

// The temporary archive while it exists.  Exhausted memory ends the process
// through exit(), which runs this handler, so the file does not outlive it.
const char* pending_temp = nullptr;

void remove_pending_temp() {
  if (pending_temp != nullptr) ::unlink(pending_temp);
}

// Where the encoder's data comes from: the bytes of a small entry, or a file
// read from its start.  0; an errno value when reading fails; else what the
// encoder returned.
struct Source {
  const std::string* bytes = nullptr;
  int fd = -1;
};

constexpr int SOURCE_READ_FAILED = -100;

// What a first read of a file saw, to hold a second read to it.
struct ReadRecord {
  Sha256Context sha;
  uint64_t bytes = 0;
};

int feed(EntryEncoder* encoder, const Source& source, ReadRecord* record, int* read_error) {
  if (source.fd < 0)
    return entry_encoder_write(encoder, reinterpret_cast<const uint8_t*>(source.bytes->data()),
                               source.bytes->size());
  uint8_t* piece = read_buffer();
  uint64_t offset = 0;
  for (;;) {
    const ssize_t got = pread(source.fd, piece, READ_PIECE, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      *read_error = errno;
      return SOURCE_READ_FAILED;
    }
    if (got == 0) return 0;
    offset += static_cast<uint64_t>(got);
    if (record != nullptr) {
      sha256_update(&record->sha, piece, static_cast<uint64_t>(got));
      record->bytes += static_cast<uint64_t>(got);
    }
    const int status = entry_encoder_write(encoder, piece, static_cast<size_t>(got));
    if (status != 0) return status;
  }
}

// One pass of the encoder over the source at `level`, writing the header's
// place and the stored bytes through the job.  Returns what finish returned,
// SOURCE_READ_FAILED, or the encoder's failure; *header_at is the reserved place.
int encode_pass(const KestoOptions* opts, const WalkNode& node, const Source& source, int level,
                PipelineJob* job, size_t header_size, uint64_t* header_at,
                EntryEncodeResult* result, ReadRecord* record, int* read_error) {
  if (const int e = job_reserve(job, header_size, header_at)) return e;
  const EccRequest ecc{bch_level_to_t(static_cast<unsigned>(opts->ecc_level)), opts->poly};
  const uint64_t hint =
      node.kind == WALK_FILE ? static_cast<uint64_t>(node.st.st_size) : source.bytes->size();
  EntryEncoderOwner encoder(entry_encoder_open(
      level, ecc, hint, [job](const uint8_t* bytes, size_t size) { return job_write(job, bytes, size); }));
  if (!encoder) return ENTRY_STREAM_FAILED;
  const int status = feed(encoder.get(), source, record, read_error);
  if (status != 0) return status;
  return entry_encoder_finish(encoder.get(), result);
}

// The bytes an entry of this kind holds when it is not a regular file.
std::string small_data(const WalkNode& node) {
  switch (node.kind) {
    case WALK_SYMLINK:
    case WALK_HARDLINK:
      return node.target;
    case WALK_DEVICE: {
      uint8_t numbers[8];
      put_le32(numbers, static_cast<uint32_t>(major(node.st.st_rdev)));
      put_le32(numbers + 4, static_cast<uint32_t>(minor(node.st.st_rdev)));
      return std::string(reinterpret_cast<const char*>(numbers), sizeof numbers);
    }
    default:
      return {};
  }
}

// The work of one entry job: header, stored bytes, header filled in.
int encode_node(const KestoOptions* opts, JobState& state, PipelineJob* job) {
  const WalkNode& node = state.node;
  const std::string path = display_name(node.path.c_str());
  const std::string bytes = node.kind == WALK_FILE ? std::string() : small_data(node);
  const Source source{&bytes, node.kind == WALK_FILE ? node.fd.fd : -1};
  const size_t header_size = ENTRY_HEADER_SIZE + node.name.size();

  auto outcome = [&](int status, int read_error) {
    if (status == SOURCE_READ_FAILED) {
      job_rewind(job);
      state.message = std::string(program_name) + ": " + path + ": cannot read: " +
                      std::strerror(read_error) + "; skipped\n";
      return JOB_SKIPPED;
    }
    if (status > 0) return JOB_WRITE_FAILED;  // the sink's errno, kept by the pipeline
    state.message = std::string(program_name) + ": " +
                    display_name(node.name.c_str()) + ": cannot encode entry\n";
    return JOB_FAILED;
  };

  uint64_t header_at = 0;
  int read_error = 0;
  EntryEncodeResult result{};
  // A file compressed may have to be read twice; what the first read saw is kept.
  ReadRecord first;
  const bool twice = source.fd >= 0 && opts->compression_level != 0;
  if (twice) sha256_init(&first.sha);
  int status = encode_pass(opts, node, source, opts->compression_level, job, header_size,
                           &header_at, &result, twice ? &first : nullptr, &read_error);
  if (status == ENTRY_STREAM_NOT_SHORTER) {
    // Stored as it is: the data again, at level 0, and it must be the same data.
    if (const int e = job_rewind(job)) return outcome(e, 0);
    status = encode_pass(opts, node, source, 0, job, header_size, &header_at, &result, nullptr,
                         &read_error);
    uint8_t digest[32] = {};
    if (twice) sha256_final(&first.sha, digest);
    if (status == 0 && twice &&
        (result.data_size != first.bytes || std::memcmp(result.sha256, digest, sizeof digest) != 0)) {
      job_rewind(job);
      state.message = std::string(program_name) + ": " + path + ": changed while being read; skipped\n";
      return JOB_SKIPPED;
    }
  }
  if (status != 0) return outcome(status, read_error);

  EntryInfo info{};
  info.name = const_cast<char*>(node.name.c_str());
  const uint32_t kind_flags = node.kind == WALK_HARDLINK ? ENTRY_FLAG_HARDLINK : 0u;
  info.flags = entry_with_poly_id(
      static_cast<uint32_t>(result.effective_level) | (result.ecc_flag ? ENTRY_FLAG_ECC : 0u) | kind_flags,
      result.ecc_flag ? result.poly_id : 0);
  info.data_size = result.data_size;
  info.stored_size = result.stored_size;
  info.blob_size = result.blob_size;
  std::memcpy(info.sha256, result.sha256, sizeof info.sha256);
  info.mode = node.st.st_mode;
  info.mtime = node.st.st_mtim.tv_sec;
  info.crc16 = result.crc16;
  std::vector<uint8_t> header(header_size);
  entry_header_bytes(&info, header.data());
  if (const int e = job_patch(job, header_at, header.data(), header.size())) return outcome(e, 0);
  state.written = job_written(job);
  state.data_bytes = node.kind == WALK_FILE ? result.data_size : 0;
  return JOB_STORED;
}

int submit(Writer& w, WalkNode& node) {
  auto state = std::make_shared<JobState>();
  state->node = std::move(node);
  const KestoOptions* opts = w.opts;
  PipelineWork work = [opts, state](PipelineJob* job) -> int {
    if (state->node.kind == WALK_NOTICE) {
      state->message = state->node.message;
      return state->node.skipped ? JOB_SKIPPED : JOB_NOTICE;
    }
    const int outcome = encode_node(opts, *state, job);
    state->node.fd.reset();  // the file is closed as soon as it is read
    return outcome;
  };
  PipelineCommit commit = [&w, state](int outcome) -> int {
    if (pipeline_failure(w.pipeline) != 0) return 0;
    if (!state->message.empty()) print_err("%s", state->message.c_str());
    if (outcome == JOB_SKIPPED) ++w.skipped;
    if (outcome == JOB_STORED) {
      w.entry_offsets.push_back(w.offset);
      w.offset += state->written;
      progress_advance(&w.progress, state->data_bytes);
    }
    if (outcome == JOB_FAILED) {
      w.failed = true;
      return -1;
    }
    return 0;
  };
  return pipeline_submit(w.pipeline, std::move(work), std::move(commit));
}

// The number of worker threads: -j, else the online processors.
int thread_count(const KestoOptions* opts) {
  if (opts->threads > 0) return opts->threads;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// Jobs in flight: wide, so that while one large file is being compressed the
// workers go on with the many small files after it, instead of waiting for
// it with a window of a few entries.  Every job in flight holds its open
// file, so half the descriptors the process may open is the limit.
size_t window_jobs(int threads) {
  constexpr size_t per_thread = 64;
  size_t jobs = per_thread * static_cast<size_t>(threads);
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    jobs = std::min<size_t>(jobs, files.rlim_cur > 128 ? (files.rlim_cur - 64) / 2 : 32);
  return jobs;
}

}  // namespace

// The place of the recovery record: after the last entry, before the end
// marker and the rename.  With opts->record_percent > 0 the record of the
// bytes [0, entries_end) goes here, from the entry offsets the commits kept;
// *archive_end is then where the end marker goes.  0, or 2 after a message.
// The record's mtime is the newest entry's, as -P gives it.
int add_recovery_record(const KestoOptions* opts, int archive_fd, uint64_t entries_end,
                        const std::vector<uint64_t>& entry_offsets, uint64_t* archive_end) {
  *archive_end = entries_end;
  if (opts->record_percent == 0) return 0;
  std::vector<uint64_t> walked;
  int64_t record_at = -1, mtime = 0;
  if (recovery_walk_chain(archive_fd, entries_end, &walked, &record_at, &mtime) < 0 ||
      recovery_write(archive_fd, entries_end, entry_offsets, opts->record_percent, mtime,
                     opts->threads) != 0) {
    print_err("%s: cannot write %s: %s\n", program_name, display_path(opts->archive_path).c_str(),
              std::strerror(errno));
    return 2;
  }
  struct stat st;
  if (fstat(archive_fd, &st) != 0) return 2;
  *archive_end = static_cast<uint64_t>(st.st_size);
  return 0;
}

int create_archive(const KestoOptions* opts) {
  // Memory exhausted in any allocation, on any thread, ends the run as the
  // allocation wrappers do: the message, status 2, the temporary file removed.
  std::set_new_handler([] { die_out_of_memory(); });
  // Every operand must give an acceptable name before anything is created.
  WalkPlan plan;
  if (walk_plan(opts->operands, opts->operand_count, &plan) != 0) return 1;

  UniqueFd base;
  if (std::strcmp(opts->directory, ".") != 0) {
    base = UniqueFd(open(opts->directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.fd < 0) {
      print_err("%s: cannot open directory %s: %s\n", program_name,
                display_path(opts->directory).c_str(), std::strerror(errno));
      return 2;
    }
  }

  const char* target = opts->archive_path;
  char* temp_raw = nullptr;
  FILE* out = open_temp_beside(target, &temp_raw);
  if (out == nullptr) {
    print_err("%s: cannot create temp file for %s: %s\n", program_name, display_path(target).c_str(),
              std::strerror(errno));
    return 2;
  }
  const Text temp_path(temp_raw);
  static bool handler_registered = false;
  if (!handler_registered) handler_registered = std::atexit(remove_pending_temp) == 0;
  pending_temp = temp_path.get();
  auto discard = [&](int status) {
    pending_temp = nullptr;
    std::fclose(out);
    std::remove(temp_path.get());
    return status;
  };

  WalkOptions walk;
  walk.base_fd = base.fd >= 0 ? base.fd : AT_FDCWD;
  struct stat st;
  if (fstat(fileno(out), &st) != 0) return discard(2);
  walk.temp = {st.st_dev, st.st_ino};
  if (stat(target, &st) == 0) {
    walk.target_exists = true;
    walk.target = {st.st_dev, st.st_ino};
  }

  const int fd = fileno(out);
  uint8_t header[ARCHIVE_HEADER_SIZE];
  archive_header_bytes(0, ARCHIVE_VERSION, header);
  if (pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    print_err("%s: cannot write %s: %s\n", program_name, display_path(target).c_str(),
              std::strerror(errno));
    return discard(2);
  }

  Writer w;
  w.opts = opts;
  const int threads = thread_count(opts);
  w.pipeline = pipeline_open(threads, fd, ARCHIVE_HEADER_SIZE);
  if (w.pipeline == nullptr) {
    print_err("%s: cannot start worker threads: %s\n", program_name, std::strerror(errno));
    return discard(2);
  }
  pipeline_set_window(w.pipeline, window_jobs(threads));
  // The line counts file data; the total is not known before the walk ends,
  // so it shows the bytes done and the rate.
  progress_begin(&w.progress, 0, !opts->quiet);
  walk_tree(plan, walk, [&w](WalkNode& node) { return submit(w, node); });
  uint64_t end = 0;
  const int failure = pipeline_finish(w.pipeline, &end);
  progress_end(&w.progress);
  if (failure != 0) {
    if (!w.failed)
      print_err("%s: cannot write %s: %s\n", program_name, display_path(target).c_str(),
                std::strerror(failure > 0 ? failure : EIO));
    return discard(2);
  }
  uint64_t archive_end = end;
  if (add_recovery_record(opts, fd, end, w.entry_offsets, &archive_end) != 0) return discard(2);
  if (std::fseek(out, static_cast<long>(archive_end), SEEK_SET) != 0) {
    print_err("%s: cannot write %s: %s\n", program_name, display_path(target).c_str(),
              std::strerror(errno));
    return discard(2);
  }
  pending_temp = nullptr;  // from here on it is renamed or removed by the frame
  if (finish_archive_temp(out, temp_path.get(), target) != 0) return 2;
  if (commit_rename(temp_path.get(), target, "create", false) != 0) return 2;
  if (w.skipped > 0) {
    print_err("%s: %s: %u path(s) skipped; the archive holds everything else\n", program_name,
              display_path(target).c_str(), w.skipped);
    return 2;
  }
  return 0;
}
