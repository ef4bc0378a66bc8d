// -t: lists the entries from their headers: the type letter and mode string
// of `ls -l`, data size, modification time in UTC, the BCH protection and
// the name.  Only a link's entry is decoded, for the "-> target" of a
// symbolic link and the " link to NAME" of a hard link, as ls and tar show
// them; a link whose data cannot be read back is listed without it.  With
// -v each line is the long listing with owner and group, with --json one
// JSON object (kesto/listing.h); a device's entry is then decoded too, for
// its numbers.
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/entry_kind.h"
#include "archive/metadata.h"
#include "archive/support.h"
#include "kesto/catalog_read.h"
#include "kesto/listing.h"
#include "kesto/modes.h"
#include "kesto/paths.h"
#include "kesto/reader.h"
#include "kesto/walk.h"

namespace {

// The record of an ordinary entry from its header and, for a link (and for
// a device when `devices`), its decoded data; *suffix is what follows the
// name of a link in the default line, empty for every other entry.  3 when
// the archive cannot be read any further.
int entry_record(ArchiveSource* source, const SourceItem* item, bool devices, CatalogRecord* record,
                 std::string* suffix) {
  *record = catalog_record_from_entry(&item->info, nullptr, 0);
  const int kind = entry_kind(&item->info);
  const bool device = kind == ENTRY_KIND_CHAR_DEVICE || kind == ENTRY_KIND_BLOCK_DEVICE;
  if (kind != ENTRY_KIND_SYMLINK && kind != ENTRY_KIND_HARDLINK && !(devices && device)) return 0;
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
    *record = catalog_record_from_entry(&item->info, data, size);
    if (!device)
      *suffix = (kind == ENTRY_KIND_SYMLINK ? " -> " : " link to ") + display_name(record->target.c_str());
  }
  std::free(data);
  return 0;
}

const BchPoly* entry_protection(const EntryInfo* info) {
  return (info->flags & ENTRY_FLAG_ECC) ? bch_poly_by_id(entry_poly_id(info->flags)) : nullptr;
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
  describe_poly(entry_protection(info), poly);
  print_out("%s %10s  %s  %-17s  %s%s\n", mode, size, time, poly, display_name(info->name).c_str(),
            suffix.c_str());
}

// One file in the form the options ask for: the default line from the
// header view, or the long listing or JSON line from the record.
struct Printer {
  const KestoOptions* opts;
  LongListing columns;

  bool wants_records() const { return opts->verbose || opts->json; }
  void print(const EntryInfo* info, const CatalogRecord& record, const std::string& suffix) {
    if (opts->json)
      print_out("%s", listing_json_line(record, entry_protection(info)).c_str());
    else if (opts->verbose)
      print_out("%s", listing_long_line(&columns, record, entry_protection(info), opts->numeric_owner).c_str());
    else
      print_entry(info, suffix);
  }
};

// An archive with catalogs: one line per file of the index, from its record
// (no block is decoded; an ordinary entry that no catalog describes is
// listed from its header as always).  Damaged spans and lost catalogs are
// reported in their place.
int list_solid(const KestoOptions* opts, ArchiveSource* source, SelectorMatches* matches) {
  Printer printer{opts, {}};
  SolidArchive solid;
  int status = solid_load(source, &solid, opts->threads);
  if (status != 0) return status;
  bool damaged = false;
  size_t next_item = 0;
  size_t next_loss = 0;
  const CatalogIndex& index = solid.index;
  // Reports the damaged spans before position `until` and the losses placed
  // before file `file`.
  auto report_until = [&](size_t until, size_t file) {
    for (; next_item < until && next_item < solid.items.size(); ++next_item) {
      if (solid.items[next_item].kind != SOURCE_DAMAGED) continue;
      source_report_damaged(source, &solid.items[next_item]);
      damaged = true;
    }
    for (; next_loss < index.losses.size() && index.losses[next_loss].before_file <= file; ++next_loss) {
      solid_report_loss(index.losses[next_loss]);
      damaged = true;
    }
  };
  for (size_t f = 0; f < index.files.size() && status == 0; ++f) {
    const CatalogFile& file = index.files[f];
    report_until(solid.anchor[f], f);
    const CatalogRecord& r = file.record;
    if (!selector_matches_entry(matches, r.name.c_str()) || walk_excluded(opts->excludes, r.name.c_str()) ||
        !time_filter_match(&opts->filter, r.mtime))
      continue;
    EntryInfo info = file.source == CATALOG_FILE_ENTRY ? solid.items[file.entry].info
                                                        : catalog_record_info(r);
    // The protection column tells the entry that holds the data.
    size_t holder = file.entry != CATALOG_MISSING ? file.entry : file.catalog;
    for (const CatalogPiece& piece : file.pieces)
      if (piece.entry != CATALOG_MISSING) {
        holder = piece.entry;
        break;
      }
    if (holder != CATALOG_MISSING && file.source != CATALOG_FILE_ENTRY) info.flags |= solid.items[holder].info.flags & ~ENTRY_FLAG_HARDLINK;
    std::string suffix;
    CatalogRecord from_entry;
    const bool undescribed = !r.described && file.entry != CATALOG_MISSING;
    if (undescribed) {
      status = entry_record(source, &solid.items[file.entry], printer.wants_records(), &from_entry,
                            &suffix);
    } else if (r.hardlink || solid_record_kind(r) == ENTRY_KIND_SYMLINK) {
      suffix = (r.hardlink ? " link to " : " -> ") + display_name(r.target.c_str());
    }
    if (status == 0) printer.print(&info, undescribed ? from_entry : r, suffix);
  }
  report_until(solid.items.size(), index.files.size());
  if (status == 0 && damaged) status = 3;
  return status;
}

}  // namespace

int list_archive(const KestoOptions* opts) {
  ArchiveSource source{};
  int status = source_open(opts->archive_path, &source);
  if (status != 0) return status;
  const int spooled = source_spool_solid_temp(&source);
  if (spooled > 1) return spooled;
  if (solid_source(&source)) {
    SelectorMatches solid_matches{};
    selector_matches_init(&solid_matches, opts->operands, opts->operand_count);
    status = list_solid(opts, &source, &solid_matches);
    source_close(&source);
    const int unmatched = selector_matches_report(&solid_matches);
    selector_matches_free(&solid_matches);
    return status != 0 ? status : unmatched;
  }
  SelectorMatches matches{};
  selector_matches_init(&matches, opts->operands, opts->operand_count);
  SourceItem item{};
  int next = 0;
  bool damaged = false;
  Printer printer{opts, {}};
  while ((next = source_next(&source, &item)) == 1) {
    if (item.kind == SOURCE_DAMAGED) {
      source_report_damaged(&source, &item);
      damaged = true;
    }
    // A stream of ordinary entries may carry catalogs that add to them.
    if (item.kind == SOURCE_ENTRY && !source_item_hidden(&item) && !catalog_entry_is_catalog(&item.info) &&
        selector_matches_entry(&matches, item.info.name) && !walk_excluded(opts->excludes, item.info.name) &&
        time_filter_match(&opts->filter, item.info.mtime)) {
      std::string suffix;
      CatalogRecord record;
      status = entry_record(&source, &item, printer.wants_records(), &record, &suffix);
      if (status == 0) printer.print(&item.info, record, suffix);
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
