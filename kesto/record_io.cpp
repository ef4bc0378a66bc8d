// Copy of the covered bytes, then the record.  See record_io.h.
#include "kesto/record_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "archive/entry_stream.h"
#include "archive/format.h"
#include "archive/media.h"
#include "archive/recovery.h"
#include "archive/scan.h"
#include "archive/support.h"
#include "common/display.h"
#include "common/pipeline.h"
#include "common/frame.h"
#include "common/lock.h"

// Copies the bytes from from_offset up to covered to the same offsets in temp, then writes the
// record behind them or cuts the file there. Bytes below from_offset are not touched, so temp must
// already hold them. The writes go to the descriptor, beneath the stream's buffer. Returns 0, or 2
// on failure.
int write_record_copy(int in_fd, FILE* temp, uint64_t from_offset, uint64_t covered,
                      const std::vector<uint64_t>& offsets, int percent, int64_t mtime, int threads,
                      const char* shown_path) {
  const int out = fileno(temp);
  uint64_t done = from_offset;
  while (done < covered) {
    loff_t from = static_cast<loff_t>(done), to = static_cast<loff_t>(done);
    // Both offsets are passed explicitly, so neither descriptor's own position moves. The call may
    // copy less than asked, hence the loop, which advances by what was really copied.
    ssize_t n = copy_file_range(in_fd, &from, out, &to, covered - done, 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                  media_error(errno))) {
      // The media layer reads around unreadable blocks, which the kernel's copy cannot.
      static thread_local char buf[1 << 16];
      // One round moves at most 65536 bytes: with 100000 left it takes 65536, and the rest falls
      // to later rounds, which try the kernel's copy first again.
      n = media_pread(in_fd, buf, std::min<uint64_t>(sizeof buf, covered - done), static_cast<off_t>(done));
      if (n > 0 && pwrite(out, buf, static_cast<size_t>(n), static_cast<off_t>(done)) != n) n = -1;
    }
    // done has not moved, so the same range is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the archive ended early
      print_err("%s: cannot write %s: %s\n", program_name, shown_path, std::strerror(errno));
      return 2;
    }
    done += static_cast<uint64_t>(n);
  }
  // recovery_write gets covered as the place where the data ends. A percent of 0 means a copy
  // without a record.
  if (percent != 0 && recovery_write(out, covered, offsets, percent, mtime, threads) != 0) {
    print_err("%s: cannot write %s: %s\n", program_name, shown_path, std::strerror(errno));
    return 2;
  }
  // temp may be longer than covered, and leftover bytes would follow the last entry, so the length
  // is set exactly.
  if (percent == 0 && ftruncate(out, static_cast<off_t>(covered)) != 0) {
    print_err("%s: cannot write %s: %s\n", program_name, shown_path, std::strerror(errno));
    return 2;
  }
  return fseeko(temp, 0, SEEK_END) == 0 ? 0 : 2;
}

// Returns 1 with rec and damage filled, 0 when no record fits this archive, and -1 when reading
// fails. offsets must be in ascending order for the binary search.
int load_record_of_chain(int fd, uint64_t size, const std::vector<uint64_t>& offsets,
                         int64_t record_at, int threads, RecoveryRecord* rec,
                         RecoveryDamage* damage) {
  const int found = recovery_load(fd, size, rec);
  if (found <= 0) return found;
  if (rec->displacement != 0) return 0;  // stale: it describes other bytes
  const uint64_t at = rec->geo.covered_size;
  // The covered bytes end where the record's own entry starts. That place must be record_at or,
  // when a damaged header kept the chain from recognising the record, one of the ordinary entry
  // offsets.
  if (static_cast<int64_t>(at) != record_at && !std::binary_search(offsets.begin(), offsets.end(), at))
    return 0;
  return recovery_check(fd, size, rec, threads, damage) != 0 ? -1 : 1;
}

// Block numbers from data_blocks up are parity, so they are not counted; testing that first also
// keeps the index into crc_known within the data blocks. Data blocks without a known CRC are left
// out as well.
uint64_t damaged_data_blocks(const RecoveryRecord* rec, const RecoveryDamage* damage) {
  return static_cast<uint64_t>(std::count_if(damage->bad_blocks.begin(), damage->bad_blocks.end(), [&](uint64_t b) {
    return b < rec->geo.data_blocks && rec->crc_known[b];
  }));
}

namespace {

// The byte ranges of the blocks that a repair rebuilt: the damaged blocks
// that are not in result->still_bad, merged.
std::vector<std::pair<uint64_t, uint64_t>> rebuilt_ranges(const RecoveryRecord* rec,
                                                          const RecoveryDamage* damage,
                                                          const RecoveryRepair* result) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const uint64_t n = rec->geo.data_blocks;
  for (uint64_t b : damage->bad_blocks) {
    // Data blocks count from the start of the archive, parity blocks from parity_offset: with n =
    // 10, block 12 is the third parity block, two block sizes after parity_offset.
    const uint64_t from = b < n ? b * RECOVERY_BLOCK_SIZE : rec->parity_offset + (b - n) * RECOVERY_BLOCK_SIZE;
    // The last data block may be partial, so its end is clipped to covered_size.
    const uint64_t to = b < n ? std::min<uint64_t>(from + RECOVERY_BLOCK_SIZE, rec->geo.covered_size)
                              : from + RECOVERY_BLOCK_SIZE;
    const bool still = std::any_of(result->still_bad.begin(), result->still_bad.end(),
                                   [&](const auto& r) { return r.first <= from && to <= r.second; });
    if (still) continue;
    // Neighbours join when one follows directly on the last range: blocks 3, 4 and 7 give one
    // range for 3 to 4 and another for 7.
    if (!ranges.empty() && ranges.back().second == from)
      ranges.back().second = to;
    else
      ranges.emplace_back(from, to);
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// 1 when the entry whose header starts at offset decodes intact.
int entry_decodes_intact(FILE* f, int64_t offset) {
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
  EntryInfo info{};
  if (read_entry_header(f, &info) != 0) return 0;
  const Text name(info.name);
  // The decoded bytes are dropped, since just the outcome matters here. Feeding the decoder in
  // pieces of up to 1 MiB keeps the input buffer small however large the entry is.
  EntryDecoderOwner decoder(entry_decoder_open(&info, [](const uint8_t*, size_t) { return 0; }));
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t left = info.stored_size; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (std::fread(buf.data(), 1, want, f) != want) return 0;
    if (entry_decoder_write(decoder.get(), buf.data(), want) != 0) return 0;
    left -= want;
  }
  EntryDecodeResult result{};
  // An entry that decodes with corrected bits fails too: bytes rebuilt correctly should need no
  // correction.
  return entry_decoder_finish(decoder.get(), &result) == 0 && result.outcome == ENTRY_DECODE_INTACT
             ? 1
             : 0;
}

// 1 when every entry whose header starts at one of offsets in the file at
// path decodes intact.  The entries (a solid block of 16 MiB takes a while)
// are decoded side by side on `threads` workers of the ordered pipeline;
// the first that does not verify stops the rest.
int entries_decode_intact(const char* path, const std::vector<uint64_t>& offsets, int threads) {
  // Nothing to decode counts as success, and the pipeline is never asked for zero workers.
  if (offsets.empty()) return 1;
  Pipeline* pipeline = pipeline_open(std::min<int>(threads, static_cast<int>(offsets.size())), -1, 0);
  if (pipeline == nullptr) return 0;
  for (const uint64_t offset : offsets) {
    const int submitted = pipeline_submit(
        pipeline,
        [path, offset](PipelineJob*) {
          // Each job opens the file itself, because jobs sharing one stream would move each
          // other's position.
          const File f(std::fopen(path, "rb"));
          return f != nullptr && entry_decodes_intact(f.get(), static_cast<int64_t>(offset)) ? 0 : 1;
        },
        [](int work_status) { return work_status != 0 ? 1 : 0; });
    if (submitted != 0) break;
  }
  return pipeline_finish(pipeline, nullptr) == 0 ? 1 : 0;
}

}  // namespace

// Checks a repaired file by decoding the entries that the repair touched. Returns 1 when they all
// decode intact, also when there are none, and 0 otherwise. Entries that overlap no rebuilt block
// are not decoded.
int rebuilt_copy_sound(const char* path, const RecoveryRecord* rec, const RecoveryDamage* damage,
                       const RecoveryRepair* result, int threads) {
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = rebuilt_ranges(rec, damage, result);
  const auto& still = result->still_bad;
  int version = 0;
  uint32_t info = 0;
  int64_t length = 0, end_marker = 0;
  ArchiveIndex index{};
  CapturedMessages quiet;
  int scanned = 0;
  {
    // A refused scan is an expected result while blocks are still damaged, so its messages are
    // captured instead of shown.
    const MessageCapture capture(&quiet);
    scanned = scan_archive(path, &version, &info, &length, &index, &end_marker) == 0 ? 1 : 0;
  }
  struct IndexFree {
    ArchiveIndex* index;
    ~IndexFree() { free_archive_index(index); }
  } index_free{&index};
  // With no block left damaged the chain of headers has to scan, so a refusal means that the
  // repair did not give a sound archive.
  if (!scanned && still.empty()) return 0;
  const File f(std::fopen(path, "rb"));
  if (f == nullptr) return 0;
  // Where entries start: the scan's index, else (blocks are still damaged)
  // the record's offsets and those the chain gives up to its damage.
  std::vector<uint64_t> starts, ends;
  if (scanned) {
    for (uint64_t i = 0; i < index.count; ++i) {
      starts.push_back(static_cast<uint64_t>(index.entries[i].offset));
      ends.push_back(starts.back() + index.entries[i].span);
    }
  } else {
    int64_t record_at = -1, mtime = 0;
    if (recovery_walk_chain(fileno(f.get()), rec->end_offset + 2, &starts, &record_at, &mtime) < 0) return 0;
    // The chain can stop at damage, so the record's own list supplies the entries behind it, and
    // covered_size adds the entry of the record itself.
    starts.insert(starts.end(), rec->entry_offsets.begin(), rec->entry_offsets.end());
    starts.push_back(rec->geo.covered_size);
    std::sort(starts.begin(), starts.end());
    // An offset known from both sources would otherwise yield an empty entry and be decoded twice.
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    // An entry ends where the next starts: starts 0, 500 and 900 with end_offset 1000 give ends
    // 500, 900 and 1000.
    for (size_t i = 0; i < starts.size(); ++i) ends.push_back(i + 1 < starts.size() ? starts[i + 1] : rec->end_offset);
  }
  auto overlaps = [](const std::vector<std::pair<uint64_t, uint64_t>>& list, uint64_t from, uint64_t to) {
    // Ranges are half open, so those that merely touch, such as 0 to 100 and 100 to 200, do not
    // overlap.
    return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.first < to && from < r.second; });
  };
  std::vector<uint64_t> rebuilt_entries;
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint64_t from = starts[i], to = ends[i];
    // An entry that still holds a damaged block cannot be expected to decode intact, so it is left
    // out and does not fail the check.
    if (overlaps(ranges, from, to) && !overlaps(still, from, to)) rebuilt_entries.push_back(from);
  }
  return entries_decode_intact(path, rebuilt_entries, threads);
}
