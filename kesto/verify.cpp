// -T: reads every entry back as an extraction would, in memory only, and
// tells which entries needed repair.  Corrections within a code's reach are
// what kesto_heal writes back into the archive; an entry that only a
// candidate repair brought back is beyond what a heal pass can strip, so its
// data has to be extracted and stored anew.  An entry whose data cannot be
// what its kind says is reported as inconsistent.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/entry_kind.h"
#include "archive/format.h"
#include "archive/support.h"
#include "common/progress.h"
#include "kesto/modes.h"
#include "kesto/paths.h"
#include "kesto/read_jobs.h"
#include "kesto/reader.h"
#include "kesto/record_check.h"

int test_archive(const KestoOptions* opts) {
  ArchiveSource source{};
  const int opened = source_open(opts->archive_path, &source);
  if (opened != 0) {
    if (opened == 3) report_record_for_test(opts->archive_path, opts->threads);  // what -R can do
    return opened;
  }

  uint64_t entry_count = 0;
  uint32_t counts[4] = {0, 0, 0, 0};  // by DecodeOutcome
  uint32_t inconsistent = 0;
  uint32_t rebuilt = 0;  // entries whose lost blocks the recovery record rebuilt in memory
  uint64_t bits = 0;
  EarlierFiles earlier;
  Progress progress{};
  progress_begin(&progress, source.file_size > 0 ? static_cast<uint64_t>(source.file_size) : 0,
                 !opts->quiet);
  EntryJobs jobs{};
  jobs.threads = opts->threads;
  jobs.spill_dir = -1;
  // The bytes of a link or a device are checked; every other kind needs its size only.
  jobs.keep = 2 * ENTRY_NAME_MAX;
  jobs.progress = &progress;
  jobs.earlier = &earlier;
  uint64_t damaged = 0;
  jobs.damaged = &damaged;
  jobs.wanted = [](EntryJob* job) {
    const int kind = entry_kind(&job->item.info);
    if (kind == ENTRY_KIND_FILE || kind == ENTRY_KIND_DIRECTORY || kind == ENTRY_KIND_FIFO)
      job->keep = 0;
    return true;
  };
  jobs.commit = [&](EntryJob* job) {
    ++entry_count;
    const int outcome = job->outcome;
    const std::string name = display_name(job->item.info.name);
    if (outcome != DECODE_FAILED && job->rebuilt > 0) {
      ++rebuilt;
      print_out("%s: rebuilt from the record in memory\n", name.c_str());
    } else {
      ++counts[outcome];
    }
    if (outcome == DECODE_CORRECTED) {
      bits += static_cast<uint64_t>(job->corrected);
      print_out("%s: %d bit error(s) corrected in memory\n", name.c_str(), job->corrected);
    } else if (outcome == DECODE_CANDIDATE) {
      print_out("%s: recovered beyond the code's reach by a candidate repair\n", name.c_str());
    } else if (outcome == DECODE_FAILED) {
      std::fflush(stdout);  // keep the lines of both streams in order on a terminal
      print_err("%s: %s: cannot be recovered\n", program_name, name.c_str());
    }
    if (outcome != DECODE_FAILED) {
      const char* problem =
          entry_problem(&job->item.info, job->data->bytes(), job->data->size(), earlier);
      if (problem != nullptr) {
        std::fflush(stdout);
        print_err("%s: %s: inconsistent entry: %s\n", program_name, name.c_str(), problem);
        ++inconsistent;
      }
    }
    return 0;
  };
  const int status = run_entry_jobs(&source, jobs);
  source_close(&source);
  progress_end(&progress);
  if (status != 0) {
    if (status == 3) report_record_for_test(opts->archive_path, opts->threads);
    return status;
  }

  print_out("%s: %s: %llu entries: %u intact, %u corrected in memory, %u rebuilt from the record in "
            "memory, %u recovered by candidate repair, %u unrecoverable; %llu bit error(s) corrected\n",
            program_name, display_path(opts->archive_path).c_str(),
            static_cast<unsigned long long>(entry_count),
            counts[DECODE_INTACT], counts[DECODE_CORRECTED], rebuilt, counts[DECODE_CANDIDATE],
            counts[DECODE_FAILED], static_cast<unsigned long long>(bits));
  std::fflush(stdout);
  if (counts[DECODE_CORRECTED] > 0)
    print_err("%s: %s: bit errors were corrected in memory only; run kesto_heal %s to write the "
              "corrections into the archive\n",
              program_name, display_path(opts->archive_path).c_str(),
              display_path(opts->archive_path).c_str());
  if (rebuilt > 0)
    print_err("%s: %s: lost blocks were rebuilt from the recovery record in memory only; run kesto -R "
              "%s to write them back into the archive\n",
              program_name, display_path(opts->archive_path).c_str(),
              display_path(opts->archive_path).c_str());
  if (counts[DECODE_CANDIDATE] > 0)
    print_err("%s: %s: some entries are beyond what kesto_heal can repair; extract them and "
              "re-create the archive with kesto -c\n",
              program_name, display_path(opts->archive_path).c_str());
  report_record_for_test(opts->archive_path, opts->threads);
  return counts[DECODE_FAILED] > 0 || inconsistent > 0 || damaged > 0 ? 3 : 0;
}
