// -T: reads every entry back as an extraction would, in memory only, and
// tells which entries needed repair.  Corrections within a code's reach are
// what kesto_heal writes back into the archive; an entry that only a
// candidate repair brought back is beyond what a heal pass can strip, so its
// data has to be extracted and stored anew.  An entry whose data cannot be
// what its kind says is reported as inconsistent.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/support.h"
#include "kesto/modes.h"
#include "kesto/paths.h"
#include "kesto/reader.h"

int test_archive(const KestoOptions* opts) {
  ArchiveSource source{};
  int status = source_open(opts->archive_path, &source);
  if (status != 0) return status;

  uint64_t entry_count = 0;
  uint32_t counts[4] = {0, 0, 0, 0};  // by DecodeOutcome
  uint32_t inconsistent = 0;
  uint64_t bits = 0;
  EarlierFiles earlier;
  SourceItem item{};
  int next = 0;
  bool damaged = false;
  while ((next = source_next(&source, &item)) == 1) {
    if (item.kind == SOURCE_DAMAGED) {
      source_report_damaged(&source, &item);
      damaged = true;
    }
    if (item.kind != SOURCE_ENTRY || source_item_hidden(&item)) {
      source_item_free(&item);
      continue;
    }
    ++entry_count;
    uint8_t* data = nullptr;
    uint64_t data_size = 0;
    int32_t corrected = 0;
    int outcome = DECODE_FAILED;
    status = source_decode_whole(&source, &item, &data, &data_size, &corrected, &outcome);
    if (status != 0) {
      source_item_free(&item);
      break;
    }
    ++counts[outcome];
    const std::string name = display_name(item.info.name);
    if (outcome == DECODE_CORRECTED) {
      bits += static_cast<uint64_t>(corrected);
      print_out("%s: %d bit error(s) corrected in memory\n", name.c_str(), corrected);
    } else if (outcome == DECODE_CANDIDATE) {
      print_out("%s: recovered beyond the code's reach by a candidate repair\n", name.c_str());
    } else if (outcome == DECODE_FAILED) {
      std::fflush(stdout);  // keep the lines of both streams in order on a terminal
      print_err("%s: %s: cannot be recovered\n", program_name, name.c_str());
    }
    if (outcome != DECODE_FAILED) {
      const char* problem = entry_problem(&item.info, data, data_size, earlier);
      if (problem != nullptr) {
        std::fflush(stdout);
        print_err("%s: %s: inconsistent entry: %s\n", program_name, name.c_str(), problem);
        ++inconsistent;
      }
    }
    earlier_files_note(&earlier, &item.info);
    std::free(data);
    source_item_free(&item);
  }
  source_close(&source);
  if (status != 0 || next != 0) return status != 0 ? status : next;

  print_out("%s: %s: %llu entries: %u intact, %u corrected in memory, %u recovered by candidate "
            "repair, %u unrecoverable; %llu bit error(s) corrected\n",
            program_name, opts->archive_path, static_cast<unsigned long long>(entry_count),
            counts[DECODE_INTACT], counts[DECODE_CORRECTED], counts[DECODE_CANDIDATE],
            counts[DECODE_FAILED], static_cast<unsigned long long>(bits));
  std::fflush(stdout);
  if (counts[DECODE_CORRECTED] > 0)
    print_err("%s: %s: bit errors were corrected in memory only; run kesto_heal %s to write the "
              "corrections into the archive\n",
              program_name, opts->archive_path, opts->archive_path);
  if (counts[DECODE_CANDIDATE] > 0)
    print_err("%s: %s: some entries are beyond what kesto_heal can repair; extract them and "
              "re-create the archive with kesto -c\n",
              program_name, opts->archive_path);
  return counts[DECODE_FAILED] > 0 || inconsistent > 0 || damaged ? 3 : 0;
}
