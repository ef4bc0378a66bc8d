// The heal pass: one entry at a time, read from the locked archive stream and
// written to the temporary output, either exactly as read or with a new BCH
// layer.  A re-encoded blob is first stripped of its old layer, then proven
// intact (bounded decompression and SHA-256 against the header), encoded with
// the new code and decoded once more before it is trusted.  The blob itself
// is never recompressed, so the entry's data cannot change.
#include "heal/heal_pass.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "archive/format.h"
#include "archive/support.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/registry.h"
#include "heal/selfcheck.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t, FreeDeleter>;

// A buffer kept across the entries of a pass: it grows to the largest size
// asked for and is reused after that, so that the pages of large entries are
// not faulted in (and cleared by the kernel) anew for every entry.
struct Scratch {
  Bytes bytes;
  uint64_t capacity = 0;

  uint8_t* get(uint64_t size) {
    if (!bytes || size > capacity) {
      bytes.reset();  // released first, so that peak memory does not hold both
      bytes.reset(static_cast<uint8_t*>(must_alloc(size)));
      capacity = size;
    }
    return bytes.get();
  }
};

// The buffers of one entry: its stored bytes, its stripped blob, and its
// stored bytes under the new code.
struct EntryBuffers {
  Scratch stored;
  Scratch decoded;
  Scratch encoded;
};

// Owns the name of an EntryInfo filled by read_entry_header.
struct EntryName {
  EntryInfo* info;
  ~EntryName() { std::free(info->name); }
};

uint16_t id_of(const BchPoly* poly) { return poly == nullptr ? 0 : poly->id; }

// Header and stored bytes; false when a write was short.
bool write_entry(FILE* out, const EntryInfo* info, const uint8_t* stored, uint64_t size) {
  if (write_entry_header(out, info) != 0) return false;
  return size == 0 || std::fwrite(stored, 1, size, out) == size;
}

// Bytes from the current position to the end of the file; -1 when unknown.
int64_t bytes_left(FILE* f) {
  struct stat st;
  const off_t pos = ftello(f);
  if (pos < 0 || fstat(fileno(f), &st) != 0) return -1;
  return st.st_size > pos ? static_cast<int64_t>(st.st_size - pos) : 0;
}

// Whether the stripped blob decompresses (when compressed) to data_size bytes
// whose SHA-256 equals the header's digest.
bool blob_verifies(const EntryInfo& info, const uint8_t* blob) {
  uint8_t digest[32];
  if (compression_level(info.flags) != 0) {
    // The data is hashed as it is decompressed, never held whole: the
    // verdict is the same, and memory does not grow with data_size.
    uint64_t size = 0;
    if (decompress_digest(blob, info.blob_size, info.data_size, &size, digest) != 0) return false;
    if (size != info.data_size) return false;
  } else {
    if (info.blob_size != info.data_size) return false;
    sha256_buffer(blob, info.blob_size, digest);
  }
  return std::memcmp(digest, info.sha256, sizeof digest) == 0;
}

// Whether stored_size can hold a blob of blob_size bytes under the entry's
// layer.  Checked before anything of blob_size is allocated, because a
// damaged or hostile header may claim any size.  The second test guards the
// encoded-size arithmetic, which wraps for a blob_size near 2^64.
bool sizes_fit(const EntryInfo& info, const BchPoly* old_poly) {
  if (info.blob_size > info.stored_size) return false;
  return old_poly == nullptr || bch_encoded_size(info.blob_size, old_poly) == info.stored_size;
}

}  // namespace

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

namespace {

int heal_one(const HealOptions* opts, const IndexEntry* entry, FILE* archive, FILE* out,
             const char* target, HealCounters* counters, EntryBuffers& buffers) {
  int32_t corrected = 0;

  EntryInfo info;
  std::memset(&info, 0, sizeof info);
  if (fseeko(archive, entry->offset, SEEK_SET) != 0 || read_entry_header(archive, &info) != 0) {
    std::free(info.name);
    print_err("%s: cannot read entry header at %lld\n", program_name,
              static_cast<long long>(entry->offset));
    return 3;
  }
  const EntryName name_owner{&info};
  const char* name = info.name;
  const bool passthrough = (info.flags & ENTRY_FLAG_PASSTHROUGH) != 0;
  const bool selected = entry_selected(name, opts->selectors, opts->selector_count);

  // The stored bytes, in one read.  stored_size comes from the header, so it
  // is held against what the file still has before anything is allocated.
  const int64_t left = bytes_left(archive);
  if (left < 0 || info.stored_size > static_cast<uint64_t>(left)) {
    print_err("%s: truncated data for %s\n", program_name, name);
    return 3;
  }
  uint8_t* const stored = buffers.stored.get(info.stored_size);
  if (info.stored_size != 0 &&
      std::fread(stored, 1, info.stored_size, archive) != info.stored_size) {
    print_err("%s: truncated data for %s\n", program_name, name);
    return 3;
  }

  auto write_as_read = [&]() {
    if (!write_entry(out, &info, stored, info.stored_size)) {
      print_err("%s: cannot write %s\n", program_name, target);
      return 2;
    }
    return 0;
  };
  auto keep = [&]() {
    const int status = write_as_read();
    if (status == 0) ++counters->uncorrectable;
    return status;
  };
  auto not_verified = [&]() {
    print_err("%s: %s: stripped blob does not verify (SHA-256 mismatch after decompress); "
              "entry kept unchanged\n",
              program_name, name);
    return keep();
  };

  if (!selected || passthrough) {
    const int status = write_as_read();
    if (status == 0) ++(passthrough ? counters->unchanged : counters->skipped);
    return status;
  }

  // Strip the old layer.
  const bool has_ecc = (info.flags & ENTRY_FLAG_ECC) != 0;
  const BchPoly* old_poly = has_ecc ? bch_poly_by_id(entry_poly_id(info.flags)) : nullptr;
  if (has_ecc && old_poly == nullptr) return not_verified();  // the reader refuses these
  auto not_decoded = [&]() {
    print_err("%s: %s: BCH decode failed (more than t=%u bit errors for poly %04x); entry kept "
              "unchanged\n",
              program_name, name, unsigned{old_poly->t}, unsigned{entry_poly_id(info.flags)});
    return keep();
  };
  // A protected layer whose sizes disagree is one the decoder would refuse;
  // an unprotected blob larger than its stored bytes cannot verify.
  if (!sizes_fit(info, old_poly)) return has_ecc ? not_decoded() : not_verified();
  const uint8_t* blob = stored;
  if (has_ecc) {
    uint8_t* const decoded = buffers.decoded.get(info.blob_size);
    if (bch_decode_blob(stored, info.stored_size, info.blob_size, old_poly, decoded,
                        &corrected) != 0)
      return not_decoded();
    blob = decoded;
  }

  const BchPoly* new_poly = choose_new_poly(opts->poly, opts->level, old_poly, info.blob_size);
  if (id_of(new_poly) == id_of(old_poly) && corrected == 0) {
    const int status = write_as_read();
    if (status == 0) ++counters->unchanged;
    return status;
  }

  if (!blob_verifies(info, blob)) return not_verified();

  // The new stored bytes: the blob itself, or the blob under the new code.
  const uint8_t* new_stored = blob;
  uint64_t new_size = info.blob_size;
  if (new_poly != nullptr) {
    new_size = bch_encoded_size(info.blob_size, new_poly);
    uint8_t* const encoded = buffers.encoded.get(new_size);
    if (bch_encode_blob(blob, info.blob_size, new_poly, encoded) != new_size) {
      print_err("%s: %s: BCH encode failed\n", program_name, name);
      return 3;
    }
    if (!reencoded_decodes_to(encoded, new_size, blob, info.blob_size, new_poly)) {
      print_err("%s: %s: internal error: re-encoded entry does not decode; entry kept unchanged\n",
                program_name, name);
      return keep();
    }
    new_stored = encoded;
  }

  EntryInfo updated = info;
  updated.stored_size = new_size;
  if (new_poly != nullptr) {
    updated.flags = entry_with_poly_id(updated.flags | ENTRY_FLAG_ECC, new_poly->id);
  } else {
    updated.flags = entry_with_poly_id(updated.flags & ~ENTRY_FLAG_ECC, 0);
  }
  if (!write_entry(out, &updated, new_stored, new_size)) {
    print_err("%s: cannot write %s\n", program_name, target);
    return 2;
  }

  char old_text[32];
  char new_text[32];
  describe_poly(old_poly, old_text);
  describe_poly(new_poly, new_text);
  print_out("%s: %s -> %s, stored %llu -> %llu B, %d bit error(s) corrected\n", name, old_text,
            new_text, static_cast<unsigned long long>(info.stored_size),
            static_cast<unsigned long long>(new_size), static_cast<int>(corrected));
  ++counters->healed;
  counters->bits_corrected += static_cast<uint64_t>(corrected);
  return 0;
}

}  // namespace

int heal_entry(const HealOptions* opts, const IndexEntry* entry, FILE* archive, FILE* out,
               const char* target, HealCounters* counters) {
  EntryBuffers buffers;
  return heal_one(opts, entry, archive, out, target, counters, buffers);
}

int heal_pass(const HealOptions* opts, const ArchiveIndex* index, FILE* archive, FILE* out,
              const char* target, HealCounters* counters) {
  EntryBuffers buffers;  // reused by every entry of the pass
  for (uint64_t i = 0; i < index->count; ++i) {
    const int status =
        heal_one(opts, &index->entries[i], archive, out, target, counters, buffers);
    if (status != 0) return status;
    // Start writing what the kernel already holds of the output, without
    // waiting, so that the disk works while the next entries are decoded
    // instead of all at the final commit.  Only a hint: the stream and its
    // buffer are untouched, and write errors still surface at the commit.
#ifdef SYNC_FILE_RANGE_WRITE
    sync_file_range(fileno(out), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }
  return 0;
}

int print_heal_summary(const char* target, const HealCounters* counters) {
  print_out("%s: %s: %u healed, %u unchanged, %u skipped by selector, %u uncorrectable (kept), "
            "%llu bit error(s) corrected\n",
            program_name, target, counters->healed, counters->unchanged, counters->skipped,
            counters->uncorrectable, static_cast<unsigned long long>(counters->bits_corrected));
  return counters->uncorrectable != 0 ? 3 : 0;
}
