// -t: lists the entries from their headers alone, without decoding any
// stored bytes: mode string, data size, modification time in UTC, the BCH
// protection and the name.
#include <cstdlib>
#include <cstring>

#include "archive/metadata.h"
#include "archive/support.h"
#include "common/select.h"
#include "kesto/modes.h"
#include "kesto/paths.h"
#include "kesto/reader.h"

namespace {

void print_entry(const EntryInfo* info) {
  const char* name = info->name;
  const size_t length = std::strlen(name);
  const int is_directory = length > 0 && name[length - 1] == '/';
  char mode[11];
  format_mode(is_directory, info->mode, mode);
  char size[32];
  format_size(info->data_size, size, sizeof size);
  char time[64];
  format_utc_time(info->mtime, time, sizeof time);
  char poly[32];
  describe_poly((info->flags & ENTRY_FLAG_ECC) ? bch_poly_by_id(entry_poly_id(info->flags)) : nullptr,
                poly);
  print_out("%s %10s  %s  %-17s  %s\n", mode, size, time, poly, display_name(name).c_str());
}

}  // namespace

int list_archive(const KestoOptions* opts) {
  OpenArchive archive{};
  const int status = open_archive(opts->archive_path, &archive);
  if (status != 0) return status;
  for (uint64_t i = 0; i < archive.index.count; ++i) {
    const IndexEntry* entry = &archive.index.entries[i];
    if (!entry_selected(entry->name, opts->operands, opts->operand_count)) continue;
    EntryInfo info{};
    if (fseeko(archive.file, entry->offset, SEEK_SET) != 0 ||
        read_entry_header(archive.file, &info) != 0) {
      print_err("%s: cannot read entry header at %lld\n", program_name,
                static_cast<long long>(entry->offset));
      close_archive(&archive);
      return 3;
    }
    if (time_filter_match(&opts->filter, info.mtime)) print_entry(&info);
    std::free(info.name);
  }
  close_archive(&archive);
  return 0;
}
