// -t: lists the entries from their headers: the type letter and mode string
// of `ls -l`, data size, modification time in UTC, the BCH protection and
// the name.  Only a link's entry is decoded, for the "-> target" of a
// symbolic link and the " link to NAME" of a hard link, as ls and tar show
// them; a link whose data cannot be read back is listed without it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/entry_kind.h"
#include "archive/metadata.h"
#include "archive/support.h"
#include "kesto/modes.h"
#include "kesto/paths.h"
#include "kesto/reader.h"

namespace {

// What follows the name of a link entry; empty for every other entry.  3
// when the archive cannot be read any further.
int link_suffix(ArchiveSource* source, const SourceItem* item, std::string* suffix) {
  const int kind = entry_kind(&item->info);
  if (kind != ENTRY_KIND_SYMLINK && kind != ENTRY_KIND_HARDLINK) return 0;
  // A link's data is one name; a larger entry is not decoded for a listing.
  if (item->info.data_size > ENTRY_NAME_MAX || item->info.stored_size > 4 * ENTRY_NAME_MAX + 65536)
    return 0;
  uint8_t* data = nullptr;
  uint64_t size = 0;
  int32_t corrected = 0;
  int outcome = DECODE_FAILED;
  const int status = source_decode_whole(source, item, &data, &size, &corrected, &outcome);
  if (status != 0) return status;
  if (outcome != DECODE_FAILED && entry_kind_problem(&item->info, data, size) == nullptr) {
    const std::string target(reinterpret_cast<const char*>(data), size);
    *suffix = (kind == ENTRY_KIND_SYMLINK ? " -> " : " link to ") + display_name(target.c_str());
  }
  std::free(data);
  return 0;
}

void print_entry(const EntryInfo* info, const std::string& suffix) {
  char mode[11];
  format_mode(0, info->mode, mode);
  mode[0] = entry_kind_letter(info);
  char size[32];
  format_size(info->data_size, size, sizeof size);
  char time[64];
  format_utc_time(info->mtime, time, sizeof time);
  char poly[32];
  describe_poly((info->flags & ENTRY_FLAG_ECC) ? bch_poly_by_id(entry_poly_id(info->flags)) : nullptr,
                poly);
  print_out("%s %10s  %s  %-17s  %s%s\n", mode, size, time, poly, display_name(info->name).c_str(),
            suffix.c_str());
}

}  // namespace

int list_archive(const KestoOptions* opts) {
  ArchiveSource source{};
  int status = source_open(opts->archive_path, &source);
  if (status != 0) return status;
  SelectorMatches matches{};
  selector_matches_init(&matches, opts->operands, opts->operand_count);
  SourceItem item{};
  int next = 0;
  bool damaged = false;
  while ((next = source_next(&source, &item)) == 1) {
    if (item.kind == SOURCE_DAMAGED) {
      source_report_damaged(&source, &item);
      damaged = true;
    }
    if (item.kind == SOURCE_ENTRY && !source_item_hidden(&item) &&
        selector_matches_entry(&matches, item.info.name) &&
        time_filter_match(&opts->filter, item.info.mtime)) {
      std::string suffix;
      status = link_suffix(&source, &item, &suffix);
      if (status == 0) print_entry(&item.info, suffix);
    }
    source_item_free(&item);
    if (status != 0) break;
  }
  source_close(&source);
  if (status == 0 && next != 0) status = next;
  if (status == 0 && damaged) status = 3;
  const int unmatched = selector_matches_report(&matches);
  selector_matches_free(&matches);
  return status != 0 ? status : unmatched;
}
