// -T: reads every entry back as an extraction would, in memory only, and
// tells which entries needed repair.  Corrections within a code's reach are
// what kesto_heal writes back into the archive; an entry that only a
// candidate repair brought back is beyond what a heal pass can strip, so its
// data has to be extracted and stored anew.  An entry whose data cannot be
// what its kind says is reported as inconsistent.  -v adds "NAME: ok" for
// every file that came back whole; --json replaces the lines on standard
// output by one JSON object per entry, per file a catalog describes, and a
// summary (the messages on standard error stay as they are).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/entry_kind.h"
#include "archive/format.h"
#include "archive/recovery.h"
#include "archive/support.h"
#include "common/progress.h"
#include "kesto/catalog_read.h"
#include "kesto/listing.h"
#include "kesto/modes.h"
#include "kesto/paths.h"
#include "kesto/read_jobs.h"
#include "kesto/reader.h"
#include "kesto/record_check.h"

namespace {

const char* outcome_name(int outcome, bool rebuilt) {
  if (outcome != DECODE_FAILED && rebuilt) return "rebuilt";
  switch (outcome) {
    case DECODE_INTACT: return "intact";
    case DECODE_CORRECTED: return "corrected";
    case DECODE_CANDIDATE: return "candidate";
    default: return "unrecoverable";
  }
}

const char* verdict_name(int verdict) {
  switch (verdict) {
    case SOLID_OK: return "ok";
    case SOLID_LOST: return "lost";
    case SOLID_PARTIAL: return "partial";
    default: return "mismatch";
  }
}

std::string json_text_or_null(const char* text) {
  return text == nullptr ? std::string("null") : listing_json_string(text);
}

}  // namespace

int test_archive(const KestoOptions* opts) {
  ArchiveSource source{};
  const int opened = source_open(opts->archive_path, &source);
  if (opened != 0) {
    if (opened == 3) report_record_for_test(opts->archive_path, opts->threads, false);  // what -R can do
    return opened;
  }

  uint64_t entry_count = 0;
  uint32_t counts[4] = {0, 0, 0, 0};  // by DecodeOutcome
  uint32_t inconsistent = 0;
  uint32_t rebuilt = 0;  // entries whose lost blocks the recovery record rebuilt in memory
  uint64_t bits = 0;
  EarlierFiles earlier;
  // An archive with catalogs: every entry is still tested as an entry;
  // besides, each block keeps its data for the checks of its files, and
  // each catalog's commit tells the files it describes that did not come
  // back whole.
  const int spooled = source_spool_solid_temp(&source);
  if (spooled > 1) return spooled;
  SolidArchive solid;
  const bool is_solid = solid_source(&source);
  if (is_solid) {
    const int loaded = solid_load(&source, &solid, opts->threads);
    if (loaded != 0) {
      source_close(&source);
      return loaded;
    }
  }
  Progress progress{};
  progress_begin(&progress, source.file_size > 0 ? static_cast<uint64_t>(source.file_size) : 0,
                 !opts->quiet);
  std::vector<SolidFileState> states = solid_states(solid);
  SolidHasher hasher(opts->threads);
  uint32_t files_lost = 0;
  auto catalog_committed = [&](size_t position) {
    const auto losses = solid.losses_at.find(position);
    if (losses != solid.losses_at.end()) {
      for (size_t l : losses->second) solid_report_loss(solid.index.losses[l]);
      files_lost += static_cast<uint32_t>(losses->second.size());
    }
    const auto files = solid.files_of.find(position);
    if (files == solid.files_of.end()) return;
    hasher.finish();  // the pieces of its large files are hashed
    for (size_t f : files->second) {
      const CatalogFile& file = solid.index.files[f];
      int verdict = SOLID_OK;
      if (file.source == CATALOG_FILE_BLOCKS)
        verdict = solid_verdict(solid, f, &states[f]);
      else if (file.source == CATALOG_FILE_DESCRIBED && file.lost)
        verdict = SOLID_LOST;
      solid_report_file(file, verdict, states[f], "");
      if (verdict != SOLID_OK) ++files_lost;
      if (opts->json) {
        std::string lost = "[";
        for (const auto& range : states[f].lost)
          lost += (lost.size() > 1 ? ",[" : "[") + std::to_string(range.first) + "," +
                  std::to_string(range.second) + "]";
        print_out("{\"type\":\"file\",\"name\":%s,\"outcome\":\"%s\",\"lost\":%s]}\n",
                  listing_json_string(file.record.name).c_str(), verdict_name(verdict), lost.c_str());
      } else if (opts->verbose && verdict == SOLID_OK && file.source != CATALOG_FILE_DESCRIBED) {
        print_out("%s: ok\n", display_name(file.record.name.c_str()).c_str());
      }
      // A described entry's own job checked its data.
      const bool own_data = file.source == CATALOG_FILE_ENTRY || file.source == CATALOG_FILE_DESCRIBED;
      const char* problem = own_data ? nullptr : solid_record_problem(file.record, &earlier);
      if (problem != nullptr) {
        std::fflush(stdout);
        print_err("%s: %s: inconsistent entry: %s\n", program_name,
                  display_name(file.record.name.c_str()).c_str(), problem);
        ++inconsistent;
      }
    }
  };

  EntryJobs jobs{};
  jobs.threads = opts->threads;
  jobs.spill_dir = -1;
  // The bytes of a link or a device are checked; every other kind needs its size only.
  jobs.keep = 2 * ENTRY_NAME_MAX;
  jobs.progress = &progress;
  jobs.earlier = &earlier;
  uint64_t damaged = 0;
  jobs.damaged = &damaged;
  uint64_t records = 0;  // not counted among the entries (kesto_heal counts it)
  jobs.hidden = &records;
  jobs.wanted = [&](EntryJob* job) {
    const int kind = entry_kind(&job->item.info);
    if (kind == ENTRY_KIND_FILE || kind == ENTRY_KIND_DIRECTORY || kind == ENTRY_KIND_FIFO)
      job->keep = 0;
    const size_t position = is_solid ? solid_position(solid, job->item.offset) : CATALOG_MISSING;
    if (is_solid && solid.index.uses.count(position) != 0) {
      // A block of whole files is checked as it streams, and not kept.
      if (job->item.info.data_size <= SOLID_BLOCK_DATA_MAX)
        job->observer = solid_block_observer(solid, position, nullptr);
      job->keep = job->observer != nullptr ? 0 : std::min(job->item.info.data_size, SOLID_BLOCK_DATA_MAX);
    }
    return true;
  };
  if (is_solid)
    jobs.after_decode = [&](EntryJob* job) {
      if (job->observer != nullptr)
        solid_observed_verdicts(job);
      else
        solid_check_block(solid, solid_position(solid, job->item.offset), job, nullptr);
    };
  jobs.commit = [&](EntryJob* job) {
    // The recovery record with a damaged header is no entry of the archive:
    // the record's own line tells it.
    if (job->outcome != DECODE_FAILED && job->data != nullptr &&
        recovery_entry_resembles_record(&job->item.info, job->data->head(), job->data->head_size()) != 0)
      return 0;
    ++entry_count;
    const int outcome = job->outcome;
    const std::string name = display_name(job->item.info.name);
    const bool quiet_out = opts->json != 0;  // JSON takes the place of the lines on standard output
    if (outcome != DECODE_FAILED && job->rebuilt > 0) {
      ++rebuilt;
      if (!quiet_out) print_out("%s: rebuilt from the record in memory\n", name.c_str());
    } else {
      ++counts[outcome];
    }
    if (outcome == DECODE_CORRECTED) {
      bits += static_cast<uint64_t>(job->corrected);
      if (!quiet_out) print_out("%s: %d bit error(s) corrected in memory\n", name.c_str(), job->corrected);
    } else if (outcome == DECODE_CANDIDATE) {
      if (!quiet_out) print_out("%s: recovered beyond the code's reach by a candidate repair\n", name.c_str());
    } else if (outcome == DECODE_FAILED) {
      std::fflush(stdout);  // keep the lines of both streams in order on a terminal
      print_err("%s: %s: cannot be recovered\n", program_name, name.c_str());
    }
    const char* problem = nullptr;
    if (outcome != DECODE_FAILED) {
      problem = entry_problem(&job->item.info, job->data->bytes(), job->data->size(), earlier);
      if (problem != nullptr) {
        std::fflush(stdout);
        print_err("%s: %s: inconsistent entry: %s\n", program_name, name.c_str(), problem);
        ++inconsistent;
      }
    }
    uint64_t block_number = 0;
    const bool container = catalog_entry_is_catalog(&job->item.info) ||
                           catalog_entry_is_block(&job->item.info, &block_number);
    if (opts->json) {
      const char* kind = catalog_entry_is_catalog(&job->item.info) ? "catalog"
                         : container ? "block"
                                     : listing_kind_name(catalog_record_from_entry(&job->item.info, nullptr, 0));
      print_out("{\"type\":\"entry\",\"name\":%s,\"kind\":\"%s\",\"outcome\":\"%s\","
                "\"bits_corrected\":%d,\"problem\":%s}\n",
                listing_json_string(job->item.info.name).c_str(), kind,
                outcome_name(outcome, job->rebuilt > 0),
                outcome == DECODE_CORRECTED ? job->corrected : 0, json_text_or_null(problem).c_str());
    } else if (opts->verbose && outcome == DECODE_INTACT && job->rebuilt == 0 && problem == nullptr &&
               !container) {
      print_out("%s: ok\n", name.c_str());
    }
    if (is_solid) {
      const size_t position = solid_position(solid, job->item.offset);
      solid_block_committed(solid, position, job, &states, nullptr, &hasher);
      if (catalog_entry_is_catalog(&job->item.info)) catalog_committed(position);
    }
    return 0;
  };
  const int status = run_entry_jobs(&source, jobs);
  if (status == 0 && is_solid) catalog_committed(CATALOG_MISSING);
  source_close(&source);
  progress_end(&progress);
  // A source that failed on damage (a stream that ends early, say) still
  // gets the summary of what was tested before it.
  if (status != 0 && status != 3) return status;

  const int result = status != 0 || counts[DECODE_FAILED] > 0 || inconsistent > 0 || damaged > 0 ||
                             files_lost > 0
                         ? 3
                         : 0;
  if (!opts->json) {
    print_out("%s: %s: %llu %s: %u intact, %u corrected in memory, %u rebuilt from the record in "
              "memory, %u recovered by candidate repair, %u unrecoverable; %llu bit error(s) corrected%s\n",
              program_name, display_path(opts->archive_path).c_str(),
              static_cast<unsigned long long>(entry_count), entry_count == 1 ? "entry" : "entries",
              counts[DECODE_INTACT], counts[DECODE_CORRECTED], rebuilt, counts[DECODE_CANDIDATE],
              counts[DECODE_FAILED], static_cast<unsigned long long>(bits),
              records > 0 ? "; the archive also holds a recovery record" : "");
  }
  std::fflush(stdout);
  if (counts[DECODE_CORRECTED] > 0)
    print_err("%s: %s: bit errors were corrected in memory only; run kesto_heal %s to write the "
              "corrections into the archive\n",
              program_name, display_path(opts->archive_path).c_str(),
              display_path(opts->archive_path).c_str());
  if (counts[DECODE_CANDIDATE] > 0)
    print_err("%s: %s: some entries are beyond what kesto_heal can repair; extract them and "
              "re-create the archive with kesto -c\n",
              program_name, display_path(opts->archive_path).c_str());
  // Blocks rebuilt in memory are for kesto -R to write back; the record
  // check's advice to run it says so, else this line does.
  auto advise_repair = [&](int advised) {
    if (rebuilt > 0 && advised == 0)
      print_err("%s: %s: lost blocks were rebuilt from the recovery record in memory only; run kesto -R "
                "%s to write them back into the archive\n",
                program_name, display_path(opts->archive_path).c_str(),
                display_path(opts->archive_path).c_str());
  };
  if (!opts->json) {
    advise_repair(report_record_for_test(opts->archive_path, opts->threads, rebuilt > 0));
    return result;
  }
  // The record check's line goes into the summary, which stays the last line.
  CapturedMessages record_lines;
  int advised = 0;
  {
    MessageCapture capture(&record_lines);
    advised = report_record_for_test(opts->archive_path, opts->threads, rebuilt > 0);
  }
  std::string record_text;
  CapturedMessages advice;
  for (const CapturedText& piece : record_lines) {
    if (piece.stream == 1)
      record_text += piece.text;
    else
      advice.push_back(piece);
  }
  while (!record_text.empty() && record_text.back() == '\n') record_text.pop_back();
  print_out("{\"type\":\"summary\",\"archive\":%s,\"entries\":%llu,\"intact\":%u,\"corrected\":%u,"
            "\"rebuilt\":%u,\"candidate\":%u,\"unrecoverable\":%u,\"inconsistent\":%u,"
            "\"bits_corrected\":%llu,\"files_lost\":%u,\"record\":%s,\"status\":%d}\n",
            listing_json_string(opts->archive_path).c_str(),
            static_cast<unsigned long long>(entry_count), counts[DECODE_INTACT],
            counts[DECODE_CORRECTED], rebuilt, counts[DECODE_CANDIDATE], counts[DECODE_FAILED],
            inconsistent, static_cast<unsigned long long>(bits), files_lost,
            record_text.empty() ? "null" : listing_json_string(record_text).c_str(), result);
  replay_messages(advice);
  advise_repair(advised);
  return result;
}
