// The entry source.  The archive is opened first, so that a file that cannot
// be opened (status 2) is told apart from one that the scan refuses (status
// 3).  A regular file is scanned by path and read through its descriptor at
// the offsets of the index.  Anything else is a stream: its headers are
// checked as it is read, with the scan's messages, so an intact archive read
// through a pipe is never called damaged, and a truncated one is reported as
// truncated at the point where its bytes run out.  A regular file whose
// chain the scan refuses goes to the salvage scan, whose damaged spans are
// yielded between the entries in file order.
#include "kesto/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/catalog.h"
#include "archive/checksum.h"
#include "archive/entry_kind.h"
#include "archive/entry_codec.h"
#include "archive/media.h"
#include "archive/rebuild.h"
#include "archive/recovery.h"
#include "archive/support.h"
#include "bch/decoder.h"
#include "common/select.h"
#include "common/fd.h"
#include "kesto/paths.h"
#include "kesto/read_jobs.h"

// The record of a seekable archive, loaded by the first reader that needs it,
// and the entry headers that the salvage scan could not trust but the record
// gave back (read by the producer only).
struct SourceRebuild {
  std::once_flag loaded;
  RebuildReaderOwner reader;  // null without a record that describes the file
  struct Header {
    std::vector<uint8_t> bytes;  // the header and its name, as written
    uint64_t rebuilt;            // blocks of them that came back
  };
  std::map<int64_t, Header> headers;  // by offset
};

namespace {

RebuildReader* rebuild_reader(ArchiveSource* s) {
  if (!s->seekable || s->rebuild == nullptr) return nullptr;
  SourceRebuild* r = s->rebuild.get();
  std::call_once(r->loaded, [s, r] {
    struct stat st;
    if (fstat(s->fd, &st) == 0 && S_ISREG(st.st_mode))
      rebuild_open(s->fd, static_cast<uint64_t>(st.st_size), &r->reader);
  });
  return r->reader.get();
}

// Parses an entry header and name held in memory, with the checks of
// read_entry_header.  0 with *info (the name owned), else nonzero.
int parse_header(const std::vector<uint8_t>& bytes, EntryInfo* info) {
  FILE* f = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
  if (f == nullptr) return -1;
  const int rc = read_entry_header(f, info);
  std::fclose(f);
  return rc;
}

// Walks each damaged span of the salvage scan from its start with the bytes
// the record rebuilds: every entry header that comes back whole and verifies
// is added to the index, and the span shrinks to what is still lost (it goes
// when the walk reaches its end).  The entries' stored bytes are rebuilt
// when they are read.
void rebuild_damaged_headers(ArchiveSource* s) {
  if (s->damaged.empty()) return;
  RebuildReader* reader = rebuild_reader(s);
  if (reader == nullptr) return;
  const int64_t covered = static_cast<int64_t>(rebuild_covered_size(reader));
  std::vector<DamagedSpan> left;
  std::vector<IndexEntry> found;
  for (const DamagedSpan& span : s->damaged) {
    int64_t pos = span.from;
    if (pos == 0) {  // the archive header itself
      uint8_t head[ARCHIVE_HEADER_SIZE];
      if (rebuild_read(reader, head, sizeof head, 0, nullptr) == 0 && std::memcmp(head, "KSTO", 4) == 0 &&
          head[4] == ARCHIVE_VERSION)
        pos = ARCHIVE_HEADER_SIZE;
    }
    while (pos > 0 && pos < span.to && pos < covered) {
      SourceRebuild::Header h;
      h.bytes.resize(ENTRY_HEADER_SIZE);
      uint64_t rebuilt = 0;
      if (rebuild_read(reader, h.bytes.data(), ENTRY_HEADER_SIZE, static_cast<uint64_t>(pos), &rebuilt) != 0)
        break;
      const uint64_t name_len = get_le16(h.bytes.data());
      if (name_len == 0) break;
      h.bytes.resize(ENTRY_HEADER_SIZE + name_len);
      uint64_t more = 0;
      if (rebuild_read(reader, h.bytes.data() + ENTRY_HEADER_SIZE, name_len,
                       static_cast<uint64_t>(pos) + ENTRY_HEADER_SIZE, &more) != 0)
        break;
      EntryInfo info;
      if (parse_header(h.bytes, &info) != 0) break;
      const uint64_t span_bytes = ENTRY_HEADER_SIZE + name_len + info.stored_size;
      if (info.stored_size > static_cast<uint64_t>(span.to - pos) ||
          span_bytes > static_cast<uint64_t>(span.to - pos)) {
        std::free(info.name);
        break;
      }
      found.push_back(IndexEntry{info.name, pos, span_bytes, (info.flags & ENTRY_FLAG_PASSTHROUGH) ? 1 : 0});
      h.rebuilt = rebuilt + more;
      s->rebuild->headers.emplace(pos, std::move(h));
      pos += static_cast<int64_t>(span_bytes);
    }
    if (pos == span.from || pos <= 0) {
      left.push_back(span);
    } else if (pos < span.to) {
      left.push_back(DamagedSpan{pos, span.to});
    }
  }
  s->damaged = std::move(left);
  if (found.empty()) return;
  ArchiveIndex& index = s->index;
  const uint64_t count = index.count + found.size();
  index.entries = static_cast<IndexEntry*>(must_realloc(index.entries, count * sizeof(IndexEntry)));
  std::copy(found.begin(), found.end(), index.entries + index.count);
  index.count = index.capacity = count;
  std::sort(index.entries, index.entries + count,
            [](const IndexEntry& a, const IndexEntry& b) { return a.offset < b.offset; });
}

// The archive-header messages of the scan, for a stream.
int stream_header(ArchiveSource* s) {
  int version = 0;
  uint32_t archive_info = 0;
  const int rc = read_archive_header(s->stream, &version, &archive_info);
  if (rc == -2 && version == 4) {
    print_err("%s: %s is an KSTO v4 archive, which predates the CRC16 migration (v5); re-create it with "
              "kesto -c -- it cannot be read by this version\n",
              program_name, display_path(s->path).c_str());
    return 3;
  }
  if (rc == -2) {
    print_err("%s: %s is an KSTO archive of unsupported version %d (this version reads v%d only)\n",
              program_name, display_path(s->path).c_str(), version, ARCHIVE_VERSION);
    return 3;
  }
  if (rc != 0) {
    print_err("%s: %s is not an kesto archive (bad magic/version)\n", program_name, display_path(s->path).c_str());
    return 3;
  }
  s->consumed = ARCHIVE_HEADER_SIZE;
  s->archive_info = archive_info;
  return 0;
}

// After a stream's chain broke: what would have read past the damage.
void stream_salvage_note(const ArchiveSource* s) {
  print_err("%s: %s: salvage needs a regular file; save the archive to one to read past the damage\n",
            program_name, display_path(s->path).c_str());
}

int stream_truncated(const ArchiveSource* s) {
  print_err("%s: %s is truncated\n", program_name, display_path(s->path).c_str());
  return 3;
}

// Reads and drops `count` bytes of a stream.
int stream_skip(ArchiveSource* s, uint64_t count) {
  uint8_t buffer[65536];
  while (count > 0) {
    const size_t want = count < sizeof buffer ? static_cast<size_t>(count) : sizeof buffer;
    const size_t got = std::fread(buffer, 1, want, s->stream);
    if (got == 0) return stream_truncated(s);
    count -= got;
    s->consumed += static_cast<int64_t>(got);
  }
  return 0;
}

int stream_next(ArchiveSource* s, SourceItem* item) {
  if (s->unread > 0) {
    const int status = stream_skip(s, s->unread);
    s->unread = 0;
    if (status != 0) return status;
  }
  const int64_t offset = s->consumed;
  EntryInfo info;
  const int rc = read_entry_header(s->stream, &info);
  if (rc == 1) {
    if (std::fgetc(s->stream) != EOF) {
      print_err("%s: %s has trailing bytes after the end marker\n", program_name,
                display_path(s->path).c_str());
      stream_salvage_note(s);
      return 3;
    }
    return 0;
  }
  if (rc != 0) {
    print_err("%s: %s is truncated or has a corrupt entry header\n", program_name,
                display_path(s->path).c_str());
    stream_salvage_note(s);
    return 3;
  }
  const int64_t stored = offset + ENTRY_HEADER_SIZE + static_cast<int64_t>(std::strlen(info.name));
  s->consumed = stored;
  s->unread = info.stored_size;
  *item = SourceItem{};
  item->kind = SOURCE_ENTRY;
  item->info = info;
  item->offset = offset;
  item->stored_offset = stored;
  item->end = info.stored_size > static_cast<uint64_t>(INT64_MAX - stored)
                  ? INT64_MAX
                  : stored + static_cast<int64_t>(info.stored_size);
  return 1;
}

int indexed_next(ArchiveSource* s, SourceItem* item) {
  // A damaged span comes before the first entry that lies after it.
  if (s->next_damaged < s->damaged.size() &&
      (s->next == s->index.count || s->damaged[s->next_damaged].from < s->index.entries[s->next].offset)) {
    const DamagedSpan& span = s->damaged[s->next_damaged++];
    *item = SourceItem{};
    item->kind = SOURCE_DAMAGED;
    item->offset = span.from;
    item->stored_offset = span.to;
    item->end = span.to;
    return 1;
  }
  if (s->next == s->index.count) return 0;
  const IndexEntry* entry = &s->index.entries[s->next++];
  EntryInfo info;
  const auto rebuilt = s->rebuild != nullptr ? s->rebuild->headers.find(entry->offset)
                                             : std::map<int64_t, SourceRebuild::Header>::iterator{};
  if (s->rebuild != nullptr && rebuilt != s->rebuild->headers.end()) {
    if (parse_header(rebuilt->second.bytes, &info) != 0) return 3;  // it verified when it was rebuilt
    *item = SourceItem{};
    item->kind = SOURCE_ENTRY;
    item->info = info;
    item->offset = entry->offset;
    item->stored_offset = entry->offset + static_cast<int64_t>(rebuilt->second.bytes.size());
    item->end = entry->offset + static_cast<int64_t>(entry->span);
    item->rebuilt = rebuilt->second.rebuilt;
    return 1;
  }
  const bool seek_failed = fseeko(s->stream, entry->offset, SEEK_SET) != 0;
  if (seek_failed || read_entry_header(s->stream, &info) != 0) {
    // The scan verified this header: a failure now is a failed read, or the
    // file changed under the run, or the media layer has given up on its
    // blocks since (it takes blocks after a long run of failures as
    // unreadable unread).  The record may rebuild them; else the entry is
    // lost as a damaged span.
    const int error = errno;
    const bool failed_call = seek_failed || std::ferror(s->stream);
    std::clearerr(s->stream);
    const uint64_t from = static_cast<uint64_t>(entry->offset);
    const uint64_t header_end = from + ENTRY_HEADER_SIZE + std::strlen(entry->name);
    if (RebuildReader* reader = rebuild_reader(s)) {
      std::vector<uint8_t> bytes(header_end - from);
      uint64_t rebuilt = 0;
      if (rebuild_read(reader, bytes.data(), bytes.size(), from, &rebuilt) == 0 && parse_header(bytes, &info) == 0) {
        *item = SourceItem{};
        item->kind = SOURCE_ENTRY;
        item->info = info;
        item->offset = entry->offset;
        item->stored_offset = static_cast<int64_t>(header_end);
        item->end = entry->offset + static_cast<int64_t>(entry->span);
        item->rebuilt = rebuilt;
        return 1;
      }
    }
    for (const auto& [bad_from, bad_to] : media_unreadable(s->fd)) {
      if (bad_from >= header_end || bad_to <= from) continue;
      *item = SourceItem{};
      item->kind = SOURCE_DAMAGED;
      item->offset = entry->offset;
      item->stored_offset = entry->offset + static_cast<int64_t>(entry->span);
      item->end = item->stored_offset;
      return 1;
    }
    print_err("%s: cannot read entry header at %lld: %s\n", program_name,
              static_cast<long long>(entry->offset),
              failed_call ? std::strerror(error) : "it no longer verifies (the archive changed)");
    return 3;
  }
  *item = SourceItem{};
  item->kind = SOURCE_ENTRY;
  item->info = info;
  item->offset = entry->offset;
  item->stored_offset = entry->offset + ENTRY_HEADER_SIZE + static_cast<int64_t>(std::strlen(info.name));
  item->end = entry->offset + static_cast<int64_t>(entry->span);
  return 1;
}

// Whether the record entry's own header lies where the record says the
// covered bytes end: a record left stale by a change of the entries before
// it is no longer there, and its offsets are not to be trusted.
bool record_in_place(ArchiveSource* s, const RecoveryRecord& record) {
  EntryInfo info;
  if (fseeko(s->stream, static_cast<off_t>(record.geo.covered_size), SEEK_SET) != 0 ||
      read_entry_header(s->stream, &info) != 0)
    return false;
  const bool is_record = recovery_entry_is_record(&info) != 0;
  std::free(info.name);
  return is_record;
}

// The salvage scan of a regular file whose chain is broken: at the entry
// offsets of its recovery record when one is found in place with its offset
// list whole (the record entry itself included), else by searching.  0, or -1.
int salvage(ArchiveSource* s, uint64_t file_size) {
  std::vector<int64_t> known;
  RecoveryRecord record;
  if (recovery_load(s->fd, file_size, &record) == 1 && record.offsets_known && record_in_place(s, record)) {
    for (uint64_t offset : record.entry_offsets) known.push_back(static_cast<int64_t>(offset));
    known.push_back(static_cast<int64_t>(record.geo.covered_size));
    std::sort(known.begin(), known.end());
  }
  return salvage_archive(s->fd, known, &s->index, &s->damaged);
}

}  // namespace

int source_open(const char* path, ArchiveSource* source) {
  *source = ArchiveSource{};
  source->path = path;
  source->fd = -1;
  source->file_size = -1;
  const bool standard_input = std::strcmp(path, "-") == 0;
  const int fd = standard_input ? dup(STDIN_FILENO) : open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    print_err("%s: cannot open %s: %s\n", program_name, display_path(path).c_str(), std::strerror(error));
    return 2;
  }
  source->fd = fd;
  source->seekable = !standard_input && S_ISREG(st.st_mode);
  if (!source->seekable) {
    source->stream = fdopen(fd, "rb");
    if (source->stream == nullptr) die_out_of_memory();
    return stream_header(source) == 0 ? 0 : (source_close(source), 3);
  }
  // A regular file is read through the media layer: its unreadable blocks
  // read as zeros, which the scan and the decoders see as damage.
  if (media_attach(fd, display_path(path).c_str(), MEDIA_REPORT_ORDERED) != 0 ||
      (source->stream = media_stream(fd)) == nullptr)
    die_out_of_memory();
  source->rebuild = std::make_shared<SourceRebuild>();

  int version = 0;
  uint32_t archive_info = 0;
  int64_t length = 0;
  int64_t end_marker = 0;
  // The scan's complaint is told only when the record cannot give back the
  // headers it refused.  What is found unreadable is told in file order as
  // the modes come past it (media_report_through), the rest when the source
  // is closed.
  CapturedMessages scan_messages;
  int scanned = 0;
  {
    MessageCapture capture(&scan_messages);
    scanned = scan_archive_stream(source->stream, path, &version, &archive_info, &length, &source->index,
                                  &end_marker);
  }
  if (scanned == 0) {
    replay_messages(scan_messages);
    source->file_size = length;
    return 0;
  }
  if (salvage(source, static_cast<uint64_t>(st.st_size)) != 0) {
    replay_messages(scan_messages);
    source_close(source);
    return 3;
  }
  const bool was_damaged = !source->damaged.empty();
  rebuild_damaged_headers(source);
  if (!was_damaged || !source->damaged.empty()) replay_messages(scan_messages);
  source->file_size = st.st_size;
  return 0;
}

void source_close(ArchiveSource* source) {
  if (source->peeked) source_item_free(&source->first);
  source->peeked = 0;
  if (source->seekable && source->fd >= 0) media_detach(source->fd);
  if (source->stream != nullptr) std::fclose(source->stream);
  if (source->seekable && source->fd >= 0) ::close(source->fd);
  source->stream = nullptr;
  source->fd = -1;
  free_archive_index(&source->index);
  source->rebuild.reset();
}

int source_next(ArchiveSource* source, SourceItem* item) {
  if (source->peeked) {
    source->peeked = 0;
    *item = source->first;
    source->first = SourceItem{};
    return source->first_status;
  }
  return source->seekable ? indexed_next(source, item) : stream_next(source, item);
}

int source_spool_solid_temp(ArchiveSource* source) {
  if (source->seekable) return 0;
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  const UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) {
    print_err("%s: cannot open directory %s: %s\n", program_name, display_path(dir).c_str(),
              std::strerror(errno));
    source_close(source);
    return 2;
  }
  const int spooled = source_spool_solid(source, fd.fd);
  if (spooled > 1) source_close(source);
  return spooled;
}

int source_spool_solid(ArchiveSource* source, int dir_fd) {
  if (source->seekable || source->peeked) return 0;
  SourceItem first{};
  const int status = stream_next(source, &first);
  uint64_t n = 0;
  if (status != 1 || !(catalog_entry_is_block(&first.info, &n) || catalog_entry_is_catalog(&first.info))) {
    source->peeked = 1;
    source->first_status = status;
    source->first = first;
    return 0;
  }
  // The archive header and the first entry's header are written again from
  // what was read; the rest is copied as it comes.
  std::string name;
  UniqueFd out(create_unique_at(
      [&](const char* candidate) {
        return openat(dir_fd, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      },
      &name));
  const std::string shown = display_path(source->path);
  if (out.fd < 0) {
    print_err("%s: %s: cannot create a temporary file: %s\n", program_name, shown.c_str(), std::strerror(errno));
    source_item_free(&first);
    return 2;
  }
  std::vector<uint8_t> head(ARCHIVE_HEADER_SIZE + ENTRY_HEADER_SIZE + std::strlen(first.info.name));
  archive_header_bytes(source->archive_info, ARCHIVE_VERSION, head.data());
  entry_header_bytes(&first.info, head.data() + ARCHIVE_HEADER_SIZE);
  source_item_free(&first);
  bool written = fd_write_all(out.fd, head.data(), head.size());
  std::vector<uint8_t> buffer(1 << 20);
  while (written) {
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), source->stream);
    if (got == 0) break;
    written = fd_write_all(out.fd, buffer.data(), got);
  }
  const int error = errno;
  const bool read_failed = std::ferror(source->stream) != 0;
  if (!written || read_failed) {
    unlinkat(dir_fd, name.c_str(), 0);
    print_err("%s: %s: cannot copy to a temporary file: %s\n", program_name, shown.c_str(),
              std::strerror(error));
    return read_failed ? 3 : 2;
  }
  // Opened again by a path that names the copy; the name goes at once.
  const char* path = source->path;
  source_close(source);
  const std::string copy = "/proc/self/fd/" + std::to_string(out.fd);
  const int opened = source_open(copy.c_str(), source);
  unlinkat(dir_fd, name.c_str(), 0);
  source->path = path;
  return opened == 0 ? 1 : opened;
}

void source_report_damaged(const ArchiveSource* source, const SourceItem* item) {
  media_report_through(source->fd, item->end);  // unreadable bytes that may have caused it
  std::fflush(stdout);  // keep the lines of both streams in order on a terminal
  print_err("%s: %s: damaged bytes %lld..%lld skipped; entries there are lost\n", program_name,
            display_path(source->path).c_str(), static_cast<long long>(item->offset),
            static_cast<long long>(item->end));
}

void source_item_free(SourceItem* item) {
  std::free(item->info.name);
  item->info.name = nullptr;
}

int source_read_stored(ArchiveSource* source, const SourceItem* item, uint64_t at, uint8_t* buffer,
                       uint64_t size) {
  if (!source->seekable) {
    if (size > source->unread) return stream_truncated(source);
    if (size != 0 && std::fread(buffer, 1, size, source->stream) != size) {
      source->unread = 0;
      return stream_truncated(source);
    }
    source->unread -= size;
    source->consumed += static_cast<int64_t>(size);
    return 0;
  }
  // The stored bytes must lie in the file: the scan proved it for the file
  // it read, but the file may have changed since.
  const uint64_t stored = static_cast<uint64_t>(item->stored_offset);
  while (size > 0) {
    const ssize_t n = at > item->info.stored_size || size > item->info.stored_size - at
                          ? 0
                          : media_pread(source->fd, buffer, size, stored + at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      print_err("%s: truncated data for %s\n", program_name, display_name(item->info.name).c_str());
      return 3;
    }
    buffer += n;
    at += static_cast<uint64_t>(n);
    size -= static_cast<uint64_t>(n);
  }
  return 0;
}

namespace {

// The stored bytes [at, at + size) of the item through the source's rebuild
// reader, by `call` (rebuild_read or rebuild_verify).  0; 1 when the range
// lies outside the item, the archive has no usable record, or `call` fails.
int through_rebuild(int (*call)(RebuildReader*, uint8_t*, uint64_t, uint64_t, uint64_t*),
                    ArchiveSource* source, const SourceItem* item, uint64_t at, uint8_t* buffer,
                    uint64_t size, uint64_t* rebuilt) {
  *rebuilt = 0;
  if (at > item->info.stored_size || size > item->info.stored_size - at) return 1;
  RebuildReader* reader = rebuild_reader(source);
  if (reader == nullptr) return 1;
  return call(reader, buffer, size, static_cast<uint64_t>(item->stored_offset) + at, rebuilt) == 0 ? 0 : 1;
}

}  // namespace

int source_read_rebuilt(ArchiveSource* source, const SourceItem* item, uint64_t at, uint8_t* buffer,
                        uint64_t size, uint64_t* rebuilt) {
  return through_rebuild(rebuild_read, source, item, at, buffer, size, rebuilt);
}

int source_verify_rebuilt(ArchiveSource* source, const SourceItem* item, uint64_t at, uint8_t* buffer,
                          uint64_t size, uint64_t* rebuilt) {
  return through_rebuild(rebuild_verify, source, item, at, buffer, size, rebuilt);
}

namespace {

// Whether the ordinary strip of the BCH layer gives the blob the header
// describes.  decode_entry reports no corrections both for a clean entry and
// for one that only a candidate repair brought back; this tells them apart.
bool plain_strip_succeeds(const EntryInfo* info, const uint8_t* stored, const BchPoly* poly) {
  std::unique_ptr<uint8_t, decltype(&std::free)> blob(
      static_cast<uint8_t*>(must_alloc(info->blob_size)), &std::free);
  int32_t total = 0;
  if (bch_decode_blob(stored, info->stored_size, info->blob_size, poly, blob.get(), &total) != 0)
    return false;
  return crc16_compute(blob.get(), info->blob_size) == info->crc16;
}

}  // namespace

int decode_stored_entry(const EntryInfo* info, const uint8_t* stored, uint8_t** data,
                        uint64_t* data_size, int32_t* corrected) {
  const int ecc = (info->flags & ENTRY_FLAG_ECC) != 0;
  const uint16_t poly_id = entry_poly_id(info->flags);
  *data = nullptr;
  *data_size = 0;
  *corrected = 0;
  // The header's data_size bounds the decompression, so a damaged or hostile
  // member cannot expand until memory runs out.
  if (decode_entry_limited(stored, info->stored_size,
                           static_cast<int>(compression_level(info->flags)), ecc, poly_id,
                           info->sha256, info->blob_size, data, data_size, corrected, info->crc16,
                           info->data_size) != 0) {
    *data = nullptr;
    return DECODE_FAILED;
  }
  // Data of another size than the header says is damage, even when its
  // SHA-256 matches: the header lies about the entry.
  if (*data_size != info->data_size) {
    std::free(*data);
    *data = nullptr;
    *data_size = 0;
    return DECODE_FAILED;
  }
  // A plain strip that fails, or that "corrects" into a blob with the wrong
  // CRC-16, means a candidate supplied the data.
  if (ecc && !plain_strip_succeeds(info, stored, bch_poly_by_id(poly_id))) return DECODE_CANDIDATE;
  return *corrected > 0 ? DECODE_CORRECTED : DECODE_INTACT;
}

void selector_matches_init(SelectorMatches* m, char* const* selectors, int count) {
  m->selectors = selectors;
  m->count = count;
  m->matched = static_cast<bool*>(must_alloc(sizeof(bool) * (count > 0 ? count : 1)));
  for (int i = 0; i < count; ++i) m->matched[i] = false;
}

void selector_matches_free(SelectorMatches* m) {
  std::free(m->matched);
  m->matched = nullptr;
}

bool selector_matches_entry(SelectorMatches* m, const char* name) {
  if (m->count <= 0) return true;
  bool any = false;
  for (int i = 0; i < m->count; ++i) {
    if (entry_selected(name, &m->selectors[i], 1)) {
      m->matched[i] = true;
      any = true;
    }
  }
  return any;
}

int selector_matches_report(const SelectorMatches* m) {
  int status = 0;
  for (int i = 0; i < m->count; ++i) {
    if (m->matched[i]) continue;
    std::fflush(stdout);
    print_err("%s: %s: Not found in archive\n", program_name, display_name(m->selectors[i]).c_str());
    status = 2;
  }
  return status;
}

int source_decode_whole(ArchiveSource* source, const SourceItem* item, uint8_t** data,
                        uint64_t* data_size, int32_t* corrected, int* outcome, uint64_t* rebuilt) {
  *data = nullptr;
  *data_size = 0;
  *corrected = 0;
  *outcome = DECODE_FAILED;
  const uint64_t size = item->info.stored_size;
  // A size beyond the file is refused before a buffer of that size exists.
  if (source->seekable && (item->stored_offset > source->file_size ||
                           size > static_cast<uint64_t>(source->file_size - item->stored_offset))) {
    print_err("%s: truncated data for %s\n", program_name, display_name(item->info.name).c_str());
    return 3;
  }
  // A stream's size is only proven by its bytes: the buffer grows as they come.
  std::vector<uint8_t> stored;
  constexpr uint64_t piece = 1u << 20;
  for (uint64_t at = 0; at < size;) {
    const uint64_t n = size - at < piece ? size - at : piece;
    stored.resize(at + n);
    const int status = source_read_stored(source, item, at, stored.data() + at, n);
    if (status != 0) return status;
    at += n;
  }
  if (rebuilt != nullptr) *rebuilt = item->rebuilt;
  if (!source->seekable) {
    *outcome = decode_stored_entry(&item->info, stored.data(), data, data_size, corrected);
    return 0;
  }
  // What the decoder says of damage is told only when the recovery record
  // cannot rebuild the lost blocks either.
  CapturedMessages messages;
  {
    MessageCapture capture(&messages);
    *outcome = decode_stored_entry(&item->info, stored.data(), data, data_size, corrected);
  }
  uint64_t blocks = 0;
  if ((*outcome == DECODE_FAILED || *outcome == DECODE_CANDIDATE) &&
      source_read_rebuilt(source, item, 0, stored.data(), size, &blocks) == 0 && blocks > 0) {
    uint8_t* again = nullptr;
    uint64_t again_size = 0;
    int32_t again_corrected = 0;
    CapturedMessages dropped;
    MessageCapture capture(&dropped);
    if (decode_stored_entry(&item->info, stored.data(), &again, &again_size, &again_corrected) == DECODE_INTACT) {
      std::free(*data);
      *data = again;
      *data_size = again_size;
      *corrected = 0;
      *outcome = DECODE_INTACT;
      if (rebuilt != nullptr) *rebuilt += blocks;
      return 0;
    }
    std::free(again);
  }
  replay_messages(messages);
  return 0;
}

bool source_item_hidden(const SourceItem* item) {
  return item->kind == SOURCE_ENTRY && recovery_entry_is_record(&item->info) != 0;
}

void earlier_files_note(EarlierFiles* earlier, const EntryInfo* info) {
  if (entry_kind(info) == ENTRY_KIND_FILE) earlier->insert(info->name);
}

const char* entry_problem(const EntryInfo* info, const uint8_t* data, uint64_t size,
                          const EarlierFiles& earlier) {
  const char* problem = entry_kind_problem(info, data, size);
  if (problem != nullptr || entry_kind(info) != ENTRY_KIND_HARDLINK) return problem;
  if (earlier.count(std::string(reinterpret_cast<const char*>(data), size)) == 0)
    return "a hard link naming no earlier file";
  return nullptr;
}
