// The salvage scan.  The chain of headers is walked as the index scan walks
// it; where a header fails, the bytes from there on are searched for the next
// trustworthy header.  The search considers every byte position, but rejects
// almost all of them on the header's fixed fields before any checksum is
// computed: a non-zero name length, a compression level of at most 9, and a
// name and stored size that fit in what is left of the file (on compressed or
// random bytes the last test alone fails all but about one position in 2^40;
// the search skips to the positions where the top byte of the stored size is
// zero with memchr, so most bytes are passed over at memory speed).
// Only what passes gets its CRC-32, then the poly id and name rules, and
// finally the second check: the candidate's stored bytes must end exactly at
// another verifying header or at the file's end marker, or, where the next
// header is damaged too, its blob must come back with the CRC-16 its header
// holds (through the BCH layer when it has one; for stored bytes of at most
// 64 MiB, read once into memory; all such reads together are bounded by
// twice the file's size plus 64 MiB, so that headers planted to fail this
// check cannot make the search quadratic).  Each position costs
// a few compares and every byte is searched at most once, so the cost is
// linear in the damaged length.  The file is read through two windows: a
// large one that the search slides forward, and a small one for the headers
// the walk and the second check read at other places.
#include "archive/salvage.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/format.h"
#include "archive/media.h"
#include "archive/support.h"
#include "bch/decoder.h"
#include "bch/registry.h"

namespace {

constexpr size_t search_window_bytes = size_t{4} << 20;
constexpr size_t probe_window_bytes = size_t{64} << 10;
constexpr uint64_t first_index_capacity = 64;
constexpr uint64_t content_check_max_bytes = uint64_t{64} << 20;

// A cached run of the file's bytes, refilled by pread from the position asked for.
class Window {
 public:
  Window(int fd, int64_t file_size, size_t capacity) : fd_(fd), size_(file_size), capacity_(capacity) {}

  // The bytes [pos, pos + n), or null when they are not all in the file or
  // cannot be read (failed() then tells).  Valid until the next call.
  const uint8_t* at(int64_t pos, size_t n) {
    if (pos < 0 || pos > size_ || n > static_cast<uint64_t>(size_ - pos)) return nullptr;
    if (pos >= start_ && pos + static_cast<int64_t>(n) <= start_ + static_cast<int64_t>(held_))
      return buffer_.data() + (pos - start_);
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(std::max(n, capacity_), static_cast<uint64_t>(size_ - pos)));
    if (buffer_.size() < want) buffer_.resize(want);
    size_t got = 0;
    while (got < want) {
      const ssize_t r = media_pread(fd_, buffer_.data() + got, want - got, static_cast<uint64_t>(pos) + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        failed_ = true;
        held_ = 0;
        return nullptr;
      }
      got += static_cast<size_t>(r);
    }
    start_ = pos;
    held_ = got;
    return buffer_.data();
  }

  // How many bytes from pos on are held (after at(pos, ...) succeeded).
  size_t held_from(int64_t pos) const { return static_cast<size_t>(start_ + static_cast<int64_t>(held_) - pos); }
  bool failed() const { return failed_; }

 private:
  int fd_;
  int64_t size_;
  size_t capacity_;
  std::vector<uint8_t> buffer_;
  int64_t start_ = 0;
  size_t held_ = 0;
  bool failed_ = false;
};

// The fields of a header the walk needs.
struct Header {
  uint16_t name_len;
  uint64_t stored_size;
  uint64_t blob_size;
  uint32_t flags;
  uint16_t crc16;
  uint64_t span() const { return ENTRY_HEADER_SIZE + uint64_t{name_len} + stored_size; }
};

// The tests on the fixed fields that need no checksum: a name, a level the
// format allows, and a name and stored bytes that end inside the file.
bool plausible(const uint8_t* h, int64_t pos, int64_t file_size, Header* out) {
  if (h[2] > 9) return false;  // compression level, the low byte of the flags
  const uint16_t name_len = get_le16(h);
  if (name_len == 0) return false;
  const uint64_t left = static_cast<uint64_t>(file_size - pos) - ENTRY_HEADER_SIZE;
  if (name_len > left) return false;
  const uint64_t stored = get_le64(h + 14);
  if (stored > left - name_len) return false;
  out->name_len = name_len;
  out->stored_size = stored;
  out->flags = get_le32(h + 2);
  out->blob_size = get_le64(h + 22);
  out->crc16 = get_le16(h + 74);
  return true;
}

bool crc_matches(const uint8_t* h) { return crc32_compute(h, 76) == get_le32(h + 76); }

// Everything the entry header reader checks, at pos, plus stored bytes that
// lie inside the file.  When name is not null it receives a copy of the name.
bool verifies_at(Window& w, int64_t pos, int64_t file_size, Header* out, char** name = nullptr) {
  const uint8_t* h = w.at(pos, ENTRY_HEADER_SIZE);
  if (h == nullptr || !plausible(h, pos, file_size, out) || !crc_matches(h)) return false;
  if ((out->flags & ENTRY_FLAG_ECC) && bch_poly_by_id(entry_poly_id(out->flags)) == nullptr) return false;
  const uint8_t* whole = w.at(pos, ENTRY_HEADER_SIZE + size_t{out->name_len});
  if (whole == nullptr) return false;
  const char* text = reinterpret_cast<const char*>(whole + ENTRY_HEADER_SIZE);
  if (std::memchr(text, '\0', out->name_len) != nullptr || !entry_name_acceptable(text, out->name_len))
    return false;
  if (name != nullptr) {
    *name = static_cast<char*>(must_alloc(size_t{out->name_len} + 1));
    std::memcpy(*name, text, out->name_len);
    (*name)[out->name_len] = '\0';
  }
  return true;
}

bool end_marker_at(Window& w, int64_t pos, int64_t file_size) {
  if (pos != file_size - 2) return false;
  const uint8_t* m = w.at(pos, 2);
  return m != nullptr && m[0] == 0 && m[1] == 0;
}

// Whether the blob of the entry whose header verified at pos (its stored
// bytes inside the file) has the header's CRC-16.
bool blob_matches(int fd, int64_t pos, const Header& h) {
  if (h.stored_size > content_check_max_bytes || h.blob_size > h.stored_size) return false;
  std::vector<uint8_t> stored(h.stored_size);
  const int64_t first = pos + ENTRY_HEADER_SIZE + h.name_len;
  size_t got = 0;
  while (got < stored.size()) {
    const ssize_t r = media_pread(fd, stored.data() + got, stored.size() - got, static_cast<uint64_t>(first) + got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  if (!(h.flags & ENTRY_FLAG_ECC))
    return h.blob_size == h.stored_size && crc16_compute(stored.data(), stored.size()) == h.crc16;
  std::vector<uint8_t> blob(h.blob_size);
  return bch_decode_blob(stored.data(), stored.size(), h.blob_size, bch_poly_by_id(entry_poly_id(h.flags)),
                         blob.data(), nullptr) == 0 &&
         crc16_compute(blob.data(), blob.size()) == h.crc16;
}

void append_entry(ArchiveIndex* index, const IndexEntry& entry) {
  if (index->count == index->capacity) {
    const uint64_t capacity = index->capacity == 0 ? first_index_capacity : index->capacity * 2;
    if (capacity > SIZE_MAX / sizeof(IndexEntry)) die_out_of_memory();
    index->entries = static_cast<IndexEntry*>(
        must_realloc(index->entries, static_cast<size_t>(capacity) * sizeof(IndexEntry)));
    index->capacity = capacity;
  }
  index->entries[index->count++] = entry;
}

struct Salvage {
  int fd;
  int64_t size;
  Window search;
  Window probe;
  std::span<const int64_t> known;
  uint64_t blob_budget;  // stored bytes the blob checks may still read
  // Below 2^56 bytes, the top byte of any stored_size that fits is zero: the
  // search looks only at positions where it is, found by memchr.
  bool small_file = size < (int64_t{1} << 56);
  static constexpr size_t top_stored_byte = 14 + 7;

  // A header at p that verifies and whose stored bytes end at a second
  // verifying header or at the end marker, or hold the blob it describes.
  bool confirmed_at(int64_t p) {
    Header c;
    if (!verifies_at(probe, p, size, &c)) return false;
    const int64_t next = p + static_cast<int64_t>(c.span());
    Header d;
    if (end_marker_at(probe, next, size) || verifies_at(probe, next, size, &d)) return true;
    if (c.stored_size > blob_budget) return false;
    blob_budget -= c.stored_size;
    return blob_matches(fd, p, c);
  }

  // The first position at or after from where the walk can trust a header
  // again; -1 when there is none.  A listed header that verifies is trusted
  // at once when no listed one before it failed; when some did, the list
  // may be wrong rather than the bytes damaged (every offset moved, say),
  // so the bytes up to it are searched as well.  When none verifies, the
  // rest is searched.
  int64_t resync(int64_t from) {
    if (!known.empty()) {
      Header c;
      bool skipped = false;
      for (auto it = std::lower_bound(known.begin(), known.end(), from); it != known.end(); ++it) {
        if (verifies_at(probe, *it, size, &c)) {
          if (!skipped) return *it;
          const int64_t found = search_between(from, *it);
          return found >= 0 ? found : *it;
        }
        skipped = true;
      }
    }
    return search_between(from, size);
  }

  // The first position in [from, limit) where a confirmed header starts; -1
  // when there is none.
  int64_t search_between(int64_t from, int64_t limit) {
    int64_t p = from;
    while (p < limit && p + ENTRY_HEADER_SIZE <= size) {
      const uint8_t* base = search.at(p, ENTRY_HEADER_SIZE);
      if (base == nullptr) return -1;
      const size_t held = search.held_from(p);
      const size_t starts = held - ENTRY_HEADER_SIZE + 1;  // positions with a whole header held
      size_t i = 0;
      while (i < starts) {
        if (small_file) {
          // Jump to the next position whose top stored_size byte is zero.
          const void* zero = std::memchr(base + i + top_stored_byte, 0, starts - i);
          if (zero == nullptr) break;
          i = static_cast<size_t>(static_cast<const uint8_t*>(zero) - base) - top_stored_byte;
        }
        if ((base[i] | base[i + 1]) == 0) {
          // A zero name length: pass over the run of zero bytes, a word at a
          // time; the run's last zero starts the next non-zero name length.
          size_t k = i + 2;
          uint64_t word;
          while (k + 8 <= held && (std::memcpy(&word, base + k, 8), word == 0)) k += 8;
          while (k < held && base[k] == 0) ++k;
          i = k - 1;
          continue;
        }
        Header c;
        const int64_t at = p + static_cast<int64_t>(i);
        if (at >= limit) return -1;
        if (plausible(base + i, at, size, &c) && crc_matches(base + i) && confirmed_at(at)) return at;
        ++i;
      }
      // The last 79 bytes held start no whole header; the next window begins at them.
      p += static_cast<int64_t>(starts);
    }
    return -1;
  }
};

}  // namespace

int salvage_archive(int fd, std::span<const int64_t> known_offsets, ArchiveIndex* index,
                    std::vector<DamagedSpan>* damaged) {
  *index = ArchiveIndex{};
  damaged->clear();
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  Salvage s{fd, st.st_size, Window(fd, st.st_size, search_window_bytes),
            Window(fd, st.st_size, probe_window_bytes), known_offsets,
            2 * static_cast<uint64_t>(st.st_size) + content_check_max_bytes};
  auto fail = [&]() {
    free_archive_index(index);
    damaged->clear();
    return -1;
  };

  int64_t pos = ARCHIVE_HEADER_SIZE;
  const uint8_t* head = s.probe.at(0, ARCHIVE_HEADER_SIZE);
  if (head != nullptr && std::memcmp(head, "KSTO", 4) == 0) {
    if (head[4] != ARCHIVE_VERSION) return fail();
  } else {
    if (s.probe.failed()) return fail();
    // No archive header: an archive whose first bytes are lost, if a chain
    // of headers that verify is found anywhere in it.
    pos = s.resync(0);
    if (pos < 0) return fail();
    damaged->push_back({0, pos});
  }

  for (;;) {
    if (end_marker_at(s.probe, pos, s.size)) return 0;
    Header h;
    char* name = nullptr;
    if (verifies_at(s.probe, pos, s.size, &h, &name)) {
      append_entry(index, IndexEntry{name, pos, h.span(), (h.flags & ENTRY_FLAG_PASSTHROUGH) ? 1 : 0});
      pos += static_cast<int64_t>(h.span());
      continue;
    }
    const int64_t next = s.resync(pos + 1);
    if (s.search.failed() || s.probe.failed()) return fail();
    if (next >= 0) {
      damaged->push_back({pos, next});
      pos = next;
      continue;
    }
    // Nothing after pos can be trusted; a final end marker stays out of the span.
    const int64_t end = pos < s.size - 2 && end_marker_at(s.probe, s.size - 2, s.size) ? s.size - 2 : s.size;
    damaged->push_back({pos, std::max(pos, end)});
    if (s.probe.failed()) return fail();
    return 0;
  }
}
