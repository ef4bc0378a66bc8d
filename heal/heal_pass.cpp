// The heal pass: one pipeline job per entry, or per run of small entries,
// in index order.  Workers read their entries from the locked archive by
// position, strip, prove, re-encode and self-check them in parallel
// (heal/entry_job.cpp); the pipeline writes the jobs' output to the
// temporary file strictly in archive order, and the commit of each job
// prints what its entries printed, counts them and prints their healed
// lines.  Everything a job decides depends only on its entries, so the
// output archive, the messages and the status are those of a sequential
// run, whatever the number of threads.
//
// Memory: at most 2 * threads jobs are in flight, each holding at most
// PIPELINE_JOB_BYTES of output; per worker the buffers of one entry smaller
// than stream_from (its stored bytes, its blob and its new stored bytes);
// per streamed entry one piece, and one more for each helper thread it takes
// from the pass's pool of `threads`.
#include "heal/heal_pass.h"

#include <atomic>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include "archive/support.h"
#include "bch/registry.h"
#include "common/display.h"
#include "common/pipeline.h"
#include "common/progress.h"
#include "heal/entry_job.h"

const BchPoly* choose_new_poly(const BchPoly* pinned, int level, const BchPoly* old_poly,
                               uint64_t blob_size) {
  if (pinned != nullptr) return pinned;
  if (level < 0) return old_poly;
  if (level == 0) return nullptr;
  const int t = bch_level_to_t(static_cast<unsigned>(level));
  if (t <= 0) return nullptr;
  const BchPoly* poly = bch_pick_poly(blob_size, static_cast<unsigned>(t));
  return poly != nullptr ? poly : bch_largest_poly(static_cast<unsigned>(t));
}

int heal_online_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

namespace {

struct PipelineCloser {
  void operator()(Pipeline* p) const { pipeline_finish(p, nullptr); }
};

// What the commits of one pass share; they run one at a time.
struct PassState {
  const char* target;
  HealCounters* counters;
  Pipeline* pipeline = nullptr;
  int out_fd = -1;
  uint64_t committed_end = 0;  // output offset after the last committed job
  int status = 0;  // the first fatal status; later jobs are then only released
  Progress progress{};
};

// The entries of one job: a run of consecutive small entries, so that
// archives of many tiny files do not pay the pipeline's hand-over for each,
// or one entry alone (one that may be streamed, whose output may be rewound).
struct Batch {
  uint64_t first = 0;
  uint64_t count = 0;
  std::vector<EntryJobResult> results;  // of the entries that ran, in order
};

// Entries share a job while their spans add up to at most this much.
constexpr uint64_t batch_bytes = uint64_t{1} << 20;
constexpr uint64_t batch_entries = 1024;

int run_batch(const EntryJobContext& ctx, const ArchiveIndex& index, Batch& batch, PipelineJob* job) {
  batch.results.reserve(batch.count);
  for (uint64_t i = 0; i < batch.count; ++i) {
    EntryJobResult& r = batch.results.emplace_back();
    const uint64_t before = job_written(job);
    {
      // The entry's messages are its own, so that the commit can tell those
      // of the entries that reached the output from the rest.
      const MessageCapture capture(&r.messages);
      heal_entry_job(ctx, index.entries[batch.first + i], job, &r);
    }
    r.bytes = job_written(job) - before;
    if (r.status != 0) return r.status;
  }
  return 0;
}

// Counts the entries of a job in order and prints what each would have
// printed in a sequential run.  When the job's bytes did not all reach the
// output, the entry whose bytes were cut is the one whose write failed: the
// entries before it count, and the run stops there.
int commit_batch(PassState& state, const ArchiveIndex& index, const Batch& batch, int work_status) {
  if (state.status != 0) return state.status;
  uint64_t reached = UINT64_MAX;  // bytes of this job on the output
  if (pipeline_failure(state.pipeline) != 0) {
    struct stat st;
    const uint64_t size = fstat(state.out_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    reached = size > state.committed_end ? size - state.committed_end : 0;
  }
  uint64_t end = 0;
  HealCounters* c = state.counters;
  for (size_t i = 0; i < batch.results.size(); ++i) {
    const EntryJobResult& result = batch.results[i];
    replay_messages(result.messages);
    if (result.status != 0) return state.status = result.status;
    end += result.bytes;
    if (end > reached) {
      print_err("%s: cannot write %s\n", program_name, display_path(state.target).c_str());
      return state.status = 2;
    }
    switch (result.outcome) {
      case EntryOutcome::skipped: ++c->skipped; break;
      case EntryOutcome::unchanged: ++c->unchanged; break;
      case EntryOutcome::uncorrectable: ++c->uncorrectable; break;
      case EntryOutcome::healed:
        print_out("%s", result.healed_line.c_str());
        ++c->healed;
        c->bits_corrected += static_cast<uint64_t>(result.corrected);
        if (result.protection_changed) c->protection_changed = true;
        break;
    }
    if (result.outcome == EntryOutcome::uncorrectable || result.outcome == EntryOutcome::skipped ||
        index.entries[batch.first + i].passthrough)
      c->kept_unproved.push_back(batch.first + i);
    progress_advance(&state.progress, index.entries[batch.first + i].span - result.progressed);
  }
  if (work_status != 0 || reached != UINT64_MAX) {
    print_err("%s: cannot write %s\n", program_name, display_path(state.target).c_str());
    return state.status = 2;
  }
  state.committed_end += end;
  // Start writing what the kernel already holds of the output, without
  // waiting, so that the disk works while the next entries are healed
  // instead of all at the final commit.  Only a hint: write errors still
  // surface at the commit to stable storage.
#ifdef SYNC_FILE_RANGE_WRITE
  sync_file_range(state.out_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return 0;
}

}  // namespace

int heal_entry(const HealOptions* opts, const IndexEntry* entry, FILE* archive, FILE* out,
               const char* target, HealCounters* counters) {
  ArchiveIndex one{const_cast<IndexEntry*>(entry), 1, 1};
  const HealTuning inline_run{1, 0};
  return heal_pass(opts, &one, archive, out, target, counters, &inline_run);
}

int heal_pass(const HealOptions* opts, const ArchiveIndex* index, FILE* archive, FILE* out,
              const char* target, HealCounters* counters, const HealTuning* tuning) {
  const int threads = tuning != nullptr && tuning->threads > 0 ? tuning->threads : heal_online_cpus();
  const uint64_t stream_from =
      tuning != nullptr && tuning->stream_from > 0 ? tuning->stream_from : PIPELINE_JOB_BYTES;

  // What the stream holds goes to the file first; the jobs write after it.
  const off_t start = std::fflush(out) == 0 ? ftello(out) : -1;
  if (start < 0) {
    print_err("%s: cannot write %s\n", program_name, display_path(target).c_str());
    return 2;
  }
  PassState state;
  state.target = target;
  state.counters = counters;
  state.out_fd = fileno(out);
  state.committed_end = static_cast<uint64_t>(start);

  // The line counts the archive's bytes as their entries are committed; it
  // is shown only on a terminal.
  struct stat st;
  const uint64_t total = fstat(fileno(archive), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  progress_begin(&state.progress, total, 1);
  // A streamed entry holds one worker for long; threads of its own strip its
  // pieces ahead, so that one large entry, or the last of an archive, is
  // not healed on one core.
  std::atomic<int> helper_pool{threads > 1 ? threads : 0};
  const EntryJobContext ctx{opts, fileno(archive), total, target, stream_from,
                            threads > 1 ? threads : 0, &helper_pool, &state.progress};

  std::unique_ptr<Pipeline, PipelineCloser> pipeline(
      pipeline_open(threads, state.out_fd, static_cast<uint64_t>(start)));
  if (!pipeline) pipeline.reset(pipeline_open(1, state.out_fd, static_cast<uint64_t>(start)));
  state.pipeline = pipeline.get();

  for (uint64_t i = 0; i < index->count;) {
    auto batch = std::make_shared<Batch>();
    batch->first = i;
    uint64_t bytes = 0;
    do {
      const uint64_t span = index->entries[i].span;
      const bool alone = span >= stream_from || span >= batch_bytes;
      if (batch->count > 0 && (alone || bytes + span > batch_bytes || batch->count == batch_entries))
        break;
      bytes += span;
      ++batch->count;
      ++i;
      if (alone) break;
    } while (i < index->count);
    const int submitted = pipeline_submit(
        pipeline.get(),
        [&ctx, index, batch](PipelineJob* job) { return run_batch(ctx, *index, *batch, job); },
        [&state, index, batch](int work_status) {
          return commit_batch(state, *index, *batch, work_status);
        });
    if (submitted != 0) break;
  }
  uint64_t end = 0;
  const int failure = pipeline_finish(pipeline.release(), &end);
  progress_end(&state.progress);
  if (state.status != 0) return state.status;
  if (failure != 0) {
    print_err("%s: cannot write %s\n", program_name, display_path(target).c_str());
    return 2;
  }
  if (fseeko(out, static_cast<off_t>(end), SEEK_SET) != 0) {
    print_err("%s: cannot write %s\n", program_name, display_path(target).c_str());
    return 2;
  }
  return 0;
}

int print_heal_summary(const char* target, const HealCounters* counters) {
  print_out("%s: %s: %u healed, %u unchanged, %u skipped by selector, %u uncorrectable (kept), "
            "%llu bit error(s) corrected\n",
            program_name, display_path(target).c_str(), counters->healed, counters->unchanged, counters->skipped,
            counters->uncorrectable, static_cast<unsigned long long>(counters->bits_corrected));
  return counters->uncorrectable != 0 ? 3 : 0;
}
