// The operations on a mounted archive.  An entry that fits the cache is
// decoded whole (BCH strip, CRC-16, decompression, SHA-256; the candidate
// repairs beyond t when that fails) and served from the cache; a larger one
// goes through the verification pass and the chunk reader of stream.h.
// Either way no byte is handed out before its proof, and an entry that
// cannot be recovered gives EIO and one log line.
#include "mount/fs.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>

#include "common/fd.h"
#include "archive/catalog.h"
#include "archive/catalog_index.h"
#include "archive/checksum.h"
#include "archive/entry_codec.h"
#include "archive/entry_stream.h"
#include "archive/format.h"
#include "archive/media.h"
#include "archive/rebuild.h"
#include "archive/recovery.h"
#include "archive/scan.h"
#include "archive/support.h"
#include "common/display.h"
#include "common/lock.h"
#include "mount/decode.h"
#include "mount/log.h"
#include "mount/rebuilt.h"

namespace {

constexpr uint32_t TYPE_MASK = 0170000;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};


// Entries whose plain decode fails get the candidate repairs beyond t of the
// whole-buffer decoder only up to this many stored bytes: those hold the
// stored bytes, the blob and sixteen candidate blobs in memory at once.
constexpr uint64_t CANDIDATE_MAX_BYTES = uint64_t{64} << 20;

// Decodes a whole entry and proves it; false when it cannot be recovered.
// The plain decode first (decode.h), then one that rebuilds lost blocks from
// the recovery record, and last the whole-buffer decoder for its candidate
// repairs.
bool load_whole(int fd, const MountEntry& e, MountBytes* out) {
  if (mount_decode_entry(fd, e, out)) return true;
  // Lost blocks that the recovery record rebuilds, before any guesswork.
  if (mount_load_rebuilt(fd, e, out)) return true;
  out->clear();
  if ((e.flags & ENTRY_FLAG_ECC) == 0 || e.stored_size > CANDIDATE_MAX_BYTES) return false;

  MountBytes stored(e.stored_size);
  if (!fd_pread_all(fd, stored.data(), e.stored_size, e.stored_offset)) return false;
  uint8_t* data = nullptr;
  uint64_t size = 0;
  int32_t corrected = 0;
  // The decoder's own report (a CRC-16 mismatch) is dropped: the daemon
  // logs one line of its own per entry that cannot be recovered.
  CapturedMessages dropped;
  MessageCapture capture(&dropped);
  if (decode_entry_limited(stored.data(), e.stored_size, static_cast<int>(compression_level(e.flags)),
                           1, entry_poly_id(e.flags), e.sha256, e.blob_size, &data, &size,
                           &corrected, e.crc16, e.data_size) != 0)
    return false;
  std::unique_ptr<uint8_t, FreeBytes> owner(data);
  if (size != e.data_size) return false;
  out->assign(data, data + size);
  return true;
}

// One line per lost file, or per lost range of a file over several blocks,
// however often it is read: the first reader that meets the loss logs it.
void log_lost(MountFs* fs, const MountFile& f, uint64_t piece) {
  if (fs->logged[piece].exchange(true)) return;
  const std::string archive = display_name(fs->archive.c_str());
  const std::string name = display_name(f.name.c_str());
  if (f.piece_count <= 1) {
    log_line("%s: %s cannot be recovered; reads of it fail with EIO", archive.c_str(), name.c_str());
    return;
  }
  const MountPiece& p = fs->tree.pieces[piece];
  log_line("%s: %s: bytes %llu..%llu cannot be recovered; reads of them fail with EIO",
           archive.c_str(), name.c_str(), static_cast<unsigned long long>(p.file_offset),
           static_cast<unsigned long long>(p.file_offset + p.length));
}

const MountNode* node_of(const MountFs& fs, const char* path) {
  const int64_t at = tree_lookup(fs.tree, path);
  return at < 0 ? nullptr : &fs.tree.nodes[static_cast<size_t>(at)];
}

void fill_stat(const MountFs& fs, const MountNode& n, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = n.ino;
  st->st_mode = n.mode;
  st->st_nlink = n.nlink;
  const bool owned = n.owned && fs.show_owners;
  st->st_uid = owned ? n.uid : fs.uid;
  st->st_gid = owned ? n.gid : fs.gid;
  st->st_size = static_cast<off_t>(n.size);
  st->st_blocks = static_cast<blkcnt_t>((n.size + 511) / 512);
  st->st_blksize = 4096;
  st->st_rdev = n.rdev;
  st->st_mtim.tv_sec = n.mtime;
  st->st_mtim.tv_nsec = n.mtime_nsec;
  st->st_atim = st->st_mtim;
  st->st_ctim = st->st_mtim;
}

bool fits_cache(const MountFs& fs, int64_t entry) {
  return fs.tree.entries[static_cast<size_t>(entry)].data_size <= fs.cache.budget;
}

// The proven data of a cached entry; null when it cannot be recovered.
std::shared_ptr<const MountBytes> cached_data(MountFs* fs, int64_t id) {
  const MountEntry& e = fs->tree.entries[static_cast<size_t>(id)];
  bool first_failure = false;
  auto data = cache_get(&fs->cache, id, [&](MountBytes* out) { return load_whole(fs->fd, e, out); },
                        &first_failure);
  if (data != nullptr) fs->proven[static_cast<size_t>(id)] = true;
  return data;
}

// The proof of a streamed entry, made by the first caller; null when the
// entry cannot be recovered.
std::shared_ptr<MountProofSlot> proven(MountFs* fs, int64_t id) {
  std::shared_ptr<MountProofSlot> slot;
  {
    std::lock_guard<std::mutex> guard(fs->proofs_lock);
    auto& s = fs->proofs[id];
    if (s == nullptr) s = std::make_shared<MountProofSlot>();
    slot = s;
  }
  std::lock_guard<std::mutex> guard(slot->lock);
  if (slot->state == 0) {
    const MountEntry& e = fs->tree.entries[static_cast<size_t>(id)];
    slot->state = stream_prove(fs->fd, e, &slot->proof) == 0 ? 1 : 2;
  }
  return slot->state == 1 ? slot : nullptr;
}

// Queues the entries after `entry` for the read-ahead threads, up to half
// the cache ahead, for a reader that goes on in archive order.
void read_ahead(MountFs* fs, int64_t entry) {
  const uint64_t ahead = fs->cache.budget / 2;
  readahead_after(&fs->readahead, entry, static_cast<int64_t>(fs->tree.entries.size()),
                  [&](int64_t id, uint64_t* bytes) {
                    const uint64_t size = fs->tree.entries[static_cast<size_t>(id)].data_size;
                    *bytes += size;
                    return size <= fs->cache.budget && *bytes <= ahead;
                  });
}

constexpr int PIECE_LOST = -1;      // its entry cannot be recovered
constexpr int PIECE_MISMATCH = -2;  // a streamed chunk no longer matches its proof

// Makes the handle hold the proven data of cached entry `entry` (or the
// proof of a streamed one).  0, or PIECE_LOST.  Called with h->lock held.
int hold_entry(MountFs* fs, MountHandle* h, int64_t entry, std::unique_lock<std::mutex>* guard) {
  if (fits_cache(*fs, entry)) {
    if (h->held == entry && h->data != nullptr) return 0;
    // Decoded without the handle's lock, so that other reads of the handle
    // go on meanwhile.
    guard->unlock();
    auto data = cached_data(fs, entry);
    guard->lock();
    if (data == nullptr) return PIECE_LOST;
    h->held = entry;
    h->data = std::move(data);
    return 0;
  }
  if (h->streamed == entry && h->proof != nullptr) return 0;
  auto proof = proven(fs, entry);
  if (proof == nullptr) return PIECE_LOST;
  h->streamed = entry;
  h->proof = std::move(proof);
  h->cursor = MountCursor{};
  return 0;
}

// Copies n bytes of piece `piece` from `within` on into buf.  0,
// PIECE_LOST or PIECE_MISMATCH.  Called with h->lock held.
int read_piece(MountFs* fs, MountHandle* h, uint64_t piece, uint64_t within, uint8_t* buf, uint64_t n,
               std::unique_lock<std::mutex>* guard) {
  const MountPiece& p = fs->tree.pieces[piece];
  if (p.entry < 0) return PIECE_LOST;
  if (const int r = hold_entry(fs, h, p.entry, guard); r != 0) return r;
  if (fits_cache(*fs, p.entry)) {
    std::memcpy(buf, h->data->data() + p.offset + within, n);
    return 0;
  }
  const MountEntry& e = fs->tree.entries[static_cast<size_t>(p.entry)];
  const int64_t got = stream_read(fs->fd, e, h->proof->proof, &h->cursor, buf, n, p.offset + within);
  if (got != static_cast<int64_t>(n)) {
    h->cursor = MountCursor{};
    return PIECE_MISMATCH;
  }
  return 0;
}

void log_mismatch(const MountFs& fs, const MountFile& f) {
  log_line("%s: %s no longer matches its proof; read fails with EIO",
           display_name(fs.archive.c_str()).c_str(), display_name(f.name.c_str()).c_str());
}

// Checks a file that lies in one block against its own SHA-256, once: true
// when it matched (now or before).  A loss or a mismatch is logged once.
bool check_file(MountFs* fs, MountHandle* h, int64_t file) {
  std::atomic<uint8_t>& state = fs->checked[static_cast<size_t>(file)];
  if (state == 1) return true;
  if (state == 2) return false;
  const MountFile& f = fs->tree.files[static_cast<size_t>(file)];
  std::unique_lock<std::mutex> guard(h->lock);
  Sha256Context sha;
  sha256_init(&sha);
  const MountPiece& p = fs->tree.pieces[f.first_piece];
  MountBytes buf;
  if (p.entry >= 0 && fits_cache(*fs, p.entry)) {
    // The block's data in the cache is hashed where it lies.
    if (const int r = hold_entry(fs, h, p.entry, &guard); r != 0) {
      log_lost(fs, f, f.first_piece);
      return false;
    }
    sha256_update(&sha, h->data->data() + p.offset, f.size);
  } else {
    buf.resize(static_cast<size_t>(std::min<uint64_t>(f.size, MOUNT_CHUNK)));
  }
  for (uint64_t at = 0; !buf.empty() && at < f.size;) {
    const uint64_t n = std::min<uint64_t>(buf.size(), f.size - at);
    const int r = read_piece(fs, h, f.first_piece, at, buf.data(), n, &guard);
    if (r == PIECE_LOST) log_lost(fs, f, f.first_piece);
    if (r == PIECE_MISMATCH) log_mismatch(*fs, f);
    if (r != 0) return false;
    sha256_update(&sha, buf.data(), n);
    at += n;
  }
  uint8_t digest[32];
  sha256_final(&sha, digest);
  if (std::memcmp(digest, f.sha256, 32) == 0) {
    state = 1;
    return true;
  }
  if (state.exchange(2) != 2)
    log_line("%s: %s does not match its SHA-256; reads of it fail with EIO",
             display_name(fs->archive.c_str()).c_str(), display_name(f.name.c_str()).c_str());
  return false;
}

// The uid of a user name here, or -1; names are looked up once.
struct OwnerNames {
  std::unordered_map<std::string, int64_t> users, groups;
  int64_t uid(const std::string& name) {
    auto [at, added] = users.emplace(name, -1);
    if (added) {
      struct passwd pw, *found = nullptr;
      char buf[4096];
      if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        at->second = found->pw_uid;
    }
    return at->second;
  }
  int64_t gid(const std::string& name) {
    auto [at, added] = groups.emplace(name, -1);
    if (added) {
      struct group gr, *found = nullptr;
      char buf[4096];
      if (getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &found) == 0 && found != nullptr)
        at->second = found->gr_gid;
    }
    return at->second;
  }
};

}  // namespace

int fs_open(MountFs* fs, const char* path, uint64_t cache_bytes) {
  crc32_init();
  crc16_init();
  fs->archive = path;
  fs->uid = getuid();
  fs->gid = getgid();
  fs->cache.budget = cache_bytes;
  // A heal renames its new archive over the path before it lets go of its
  // lock on the old one: the file locked must still be the one at the path.
  for (int attempt = 0;; ++attempt) {
    fs->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fs->fd < 0) {
      print_err("%s: cannot open %s: %s\n", program_name, display_name(path).c_str(),
                std::strerror(errno));
      return 2;
    }
    if (flock(fs->fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        print_err("%s: %s is locked by another process (a heal in progress?); not mounted\n",
                  program_name, display_name(path).c_str());
      else
        print_err("%s: cannot lock %s: %s\n", program_name, display_name(path).c_str(),
                  std::strerror(errno));
      return 2;
    }
    if (still_at_path(fs->fd, path)) break;
    close(fs->fd);
    fs->fd = -1;
    if (attempt == 2) {
      print_err("%s: %s keeps being replaced; not mounted\n", program_name, display_name(path).c_str());
      return 2;
    }
  }

  // Every read of the archive goes through the media layer: unreadable
  // blocks read as zeros (which the checks of each entry then catch), each
  // logged once as it is found.
  media_set_reporter([](const char* line) { log_line("%s", line); });
  if (media_attach(fs->fd, display_name(path).c_str(), MEDIA_REPORT_AT_ONCE) != 0) {
    print_err("%s: cannot read %s: %s\n", program_name, display_name(path).c_str(), std::strerror(errno));
    return 2;
  }
  int version = 0;
  uint32_t info_word = 0;
  int64_t length = 0, end_marker = 0;
  ArchiveIndex index{};
  {
    std::unique_ptr<FILE, FileCloser> scan(media_stream(fs->fd));
    if (scan == nullptr) die_out_of_memory();
    if (scan_archive_stream(scan.get(), path, &version, &info_word, &length, &index, &end_marker) != 0)
      return 3;
  }
  struct IndexOwner {
    ArchiveIndex* index;
    ~IndexOwner() { free_archive_index(index); }
  } index_owner{&index};

  // The headers are read again for the fields the index does not keep,
  // through a window of the file held in memory: one pread per MiB of
  // headers instead of a seek and a read per entry.
  MountBytes window;
  uint64_t window_start = 0;
  std::unique_ptr<FILE, FileCloser> f;
  auto header_at = [&](const IndexEntry& at, EntryInfo* info) {
    const uint64_t offset = static_cast<uint64_t>(at.offset);
    const uint64_t need = ENTRY_HEADER_SIZE + std::strlen(at.name);
    if (f == nullptr || offset < window_start || offset + need > window_start + window.size()) {
      f.reset();
      window.resize(std::max<uint64_t>(need, 1u << 20));
      const ssize_t got = media_pread(fs->fd, window.data(), window.size(), offset);
      if (got < static_cast<ssize_t>(need)) return false;
      window.resize(static_cast<size_t>(got));
      window_start = offset;
      f.reset(fmemopen(window.data(), window.size(), "rb"));
      if (f == nullptr) return false;
    }
    return fseeko(f.get(), static_cast<off_t>(offset - window_start), SEEK_SET) == 0 &&
           read_entry_header(f.get(), info) == 0;
  };
  // Every entry's header, in archive order; every entry that holds data (an
  // ordinary entry, a block) gets its place in the tree's entries.
  const uint64_t count = index.count;
  std::vector<CatalogIndexItem> items(count);
  struct NamesOwner {
    std::vector<CatalogIndexItem>* items;
    ~NamesOwner() {
      for (CatalogIndexItem& item : *items) std::free(item.info.name);
    }
  } names_owner{&items};
  std::vector<MountEntry> all(count);
  std::vector<int64_t> entry_of(count, -1);
  tree_init(&fs->tree, static_cast<int64_t>(std::time(nullptr)));
  fs->tree.entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const IndexEntry& at = index.entries[i];
    EntryInfo& info = items[i].info;
    if (!header_at(at, &info)) {
      print_err("%s: cannot read entry header at %lld\n", program_name,
                static_cast<long long>(at.offset));
      return 3;
    }
    items[i].offset = at.offset;
    items[i].end = at.offset + static_cast<int64_t>(at.span);
    MountEntry& e = all[i];
    e.name = info.name;
    e.stored_offset = static_cast<uint64_t>(at.offset) + ENTRY_HEADER_SIZE + std::strlen(info.name);
    e.stored_size = info.stored_size;
    e.blob_size = info.blob_size;
    e.data_size = info.data_size;
    e.flags = info.flags;
    e.crc16 = info.crc16;
    std::memcpy(e.sha256, info.sha256, 32);
    if (recovery_entry_is_record(&info) != 0 || catalog_entry_is_catalog(&info) != 0) continue;
    // The record with a damaged header is not shown either; its data, stored
    // as it is, tells it.
    uint8_t head[RECOVERY_HEAD_MAGIC_SIZE];
    if ((info.flags & ENTRY_FLAG_PASSTHROUGH) != 0 && info.stored_size >= sizeof head &&
        fd_pread_all(fs->fd, head, sizeof head, e.stored_offset) &&
        recovery_entry_resembles_record(&info, head, sizeof head) != 0) {
      log_line("%s: %s is the recovery record with a damaged header; not shown (kesto -R mends it)",
               display_name(path).c_str(), display_name(info.name).c_str());
      continue;
    }
    entry_of[i] = static_cast<int64_t>(fs->tree.entries.size());
    fs->tree.entries.push_back(e);
  }

  // The catalogs, decoded once each, resolve every file to its entry or to
  // pieces of blocks.  Their xattrs go to the mount's store as they are
  // decoded, which keeps what fits its budget; each record that has any is
  // marked, by catalog and place, for its node to find them.
  CatalogIndex files;
  std::unordered_map<size_t, uint32_t> catalog_of;  // entry position to index in fs->catalogs
  constexpr uint8_t HAS_XATTRS = 1, HAS_ACL = 2;
  std::vector<std::vector<uint8_t>> with_xattrs;     // by catalog index, by record
  catalog_index_build(items, [&](size_t position, std::vector<uint8_t>* data) {
    const MountEntry& e = all[position];
    if (e.data_size > CATALOG_MAX_DATA || !load_whole(fs->fd, e, data)) return -1;
    return 0;
  }, &files, [&](size_t position, std::vector<CatalogRecord>* records) {
    const uint32_t catalog = static_cast<uint32_t>(fs->catalogs.size());
    catalog_of.emplace(position, catalog);
    fs->catalogs.push_back(all[position]);
    std::vector<uint8_t>& marked = with_xattrs.emplace_back(records->size(), 0);
    MountCatalogXattrs lists;
    for (size_t i = 0; i < records->size(); ++i) {
      MountXattrList& list = (*records)[i].xattrs;
      if (list.empty()) continue;
      marked[i] = HAS_XATTRS;
      for (const CatalogXattr& x : list)
        if (x.name.rfind("system.posix_acl_", 0) == 0) marked[i] |= HAS_ACL;
      lists.emplace(static_cast<uint32_t>(i), std::move(list));
      list = {};
    }
    xattrs_offer(&fs->xattrs, catalog, std::move(lists));
  });
  const std::string shown = display_name(path);
  for (const CatalogLoss& loss : files.losses) {
    if (loss.catalog != CATALOG_MISSING && !loss.why.empty())
      log_line("%s: the catalog at byte %lld %s; the files it does not list are not shown",
               shown.c_str(), static_cast<long long>(items[loss.catalog].offset),
               loss.why == "cannot be recovered" ? loss.why.c_str() : ("is damaged: " + loss.why).c_str());
    if (!loss.blocks.empty()) {
      std::string list;
      for (size_t i = 0; i < loss.blocks.size() && i < 8; ++i)
        list += (i == 0 ? "" : ", ") + std::to_string(loss.blocks[i]);
      if (loss.blocks.size() > 8) list += ", ...";
      log_line("%s: block%s %s hold%s files that no catalog lists; not shown", shown.c_str(),
               loss.blocks.size() == 1 ? "" : "s", list.c_str(), loss.blocks.size() == 1 ? "s" : "");
    }
  }

  // As root the archive's owners are shown, mapped by name where the name
  // exists here.
  fs->show_owners = geteuid() == 0;
  OwnerNames owners;
  fs->tree.nodes.reserve(files.files.size() + 1);
  fs->tree.by_path.reserve(files.files.size() + 1);
  std::vector<MountPiece> pieces;
  auto log_notes = [&] {
    for (const std::string& note : fs->tree.notes)
      log_line("%s: %s", shown.c_str(), display_name(note.c_str()).c_str());
    fs->tree.notes.clear();
  };
  for (CatalogFile& file : files.files) {
    std::string why;
    int added = 0;
    if (file.source == CATALOG_FILE_ENTRY) {
      const size_t position = file.entry;
      if (entry_of[position] < 0) continue;  // the damaged record, logged above
      const EntryInfo& info = items[position].info;
      MountTreeInput input{};
      input.entry = entry_of[position];
      input.mode = info.mode;
      input.mtime = info.mtime;
      std::string small;
      const std::string* small_data = nullptr;
      if (tree_needs_small_data(info.mode, info.flags) && info.data_size <= 65536) {
        MountBytes bytes;
        if (load_whole(fs->fd, all[position], &bytes)) {
          small.assign(bytes.begin(), bytes.end());
          small_data = &small;
        }
      }
      added = tree_add_entry(&fs->tree, input, small_data, &why);
      log_notes();
      if (added != 0)
        log_line("%s: %s %s; not shown", shown.c_str(), display_name(info.name).c_str(), why.c_str());
      continue;
    }
    CatalogRecord& r = file.record;
    if (fs->show_owners) {
      const int64_t uid = r.uname.empty() ? -1 : owners.uid(r.uname);
      const int64_t gid = r.gname.empty() ? -1 : owners.gid(r.gname);
      if (uid >= 0) r.uid = static_cast<uint32_t>(uid);
      if (gid >= 0) r.gid = static_cast<uint32_t>(gid);
    }
    int64_t entry = -1;
    pieces.clear();
    if (file.source == CATALOG_FILE_DESCRIBED) {
      if (file.entry == CATALOG_MISSING) {
        log_line("%s: %s has no entry of its name; not shown", shown.c_str(),
                 display_name(r.name.c_str()).c_str());
        continue;
      }
      entry = entry_of[file.entry];
    } else if (file.source == CATALOG_FILE_BLOCKS) {
      for (const CatalogPiece& p : file.pieces)
        pieces.push_back(MountPiece{p.file_offset, p.length,
                                    p.entry == CATALOG_MISSING ? -1 : entry_of[p.entry], p.offset});
    }
    MountXattrRef xattrs;
    uint8_t marks = 0;
    if (const auto at = catalog_of.find(file.catalog);
        at != catalog_of.end() && file.ordinal < with_xattrs[at->second].size()) {
      marks = with_xattrs[at->second][file.ordinal];
      if (marks != 0) xattrs = MountXattrRef{static_cast<int32_t>(at->second), static_cast<uint32_t>(file.ordinal)};
    }
    added = tree_add_record(&fs->tree, r, entry, pieces, xattrs, &why);
    // A hard link shows its file's attributes, not its own record's.
    if (added == 0 && !r.hardlink) {
      fs->has_xattrs = fs->has_xattrs || (marks & HAS_XATTRS) != 0;
      fs->has_acls = fs->has_acls || (marks & HAS_ACL) != 0;
    }
    log_notes();
    if (added != 0)
      log_line("%s: %s %s; not shown", shown.c_str(), display_name(r.name.c_str()).c_str(), why.c_str());
  }
  tree_finish(&fs->tree);
  // The catalogs' records and the xattrs the store did not keep were freed
  // in many small blocks: given back to the system.
  files = CatalogIndex{};
  malloc_trim(0);
  fs->proven = std::make_unique<std::atomic<bool>[]>(fs->tree.entries.size());
  fs->checked = std::make_unique<std::atomic<uint8_t>[]>(fs->tree.files.size());
  fs->logged = std::make_unique<std::atomic<bool>[]>(fs->tree.pieces.size());
  fs->catalog_logged = std::make_unique<std::atomic<bool>[]>(fs->catalogs.size());
  return 0;
}

void fs_start_readahead(MountFs* fs, int threads) {
  readahead_start(&fs->readahead, threads, [fs](int64_t id) {
    if (!fs->proven[static_cast<size_t>(id)]) cached_data(fs, id);
  });
}

void fs_close(MountFs* fs) {
  readahead_stop(&fs->readahead);
  {
    std::lock_guard<std::mutex> guard(fs->handles_lock);
    for (MountHandle* h : fs->handles) delete h;
    fs->handles.clear();
  }
  if (fs->fd >= 0) {
    rebuild_forget(fs->fd);
    media_detach(fs->fd);
    close(fs->fd);
  }
  fs->fd = -1;
}

int fs_getattr(MountFs* fs, const char* path, struct stat* st) {
  const MountNode* n = node_of(*fs, path);
  if (n == nullptr) return -ENOENT;
  fill_stat(*fs, *n, st);
  return 0;
}

int fs_readdir(MountFs* fs, const char* path, uint64_t offset,
               const std::function<bool(const char* name, const struct stat* st, uint64_t next)>& fill) {
  const MountNode* n = node_of(*fs, path);
  if (n == nullptr) return -ENOENT;
  if ((n->mode & TYPE_MASK) != S_IFDIR) return -ENOTDIR;
  struct stat st;
  const uint64_t count = n->children.size() + 2;
  for (uint64_t at = offset; at < count; ++at) {
    if (at == 1) {
      if (fill("..", nullptr, at + 1)) break;
      continue;
    }
    const MountNode& c = at == 0 ? *n : fs->tree.nodes[n->children[at - 2]];
    fill_stat(*fs, c, &st);
    if (fill(at == 0 ? "." : c.name.c_str(), &st, at + 1)) break;
  }
  return 0;
}

int fs_readlink(MountFs* fs, const char* path, char* buf, size_t size) {
  const MountNode* n = node_of(*fs, path);
  if (n == nullptr) return -ENOENT;
  if ((n->mode & TYPE_MASK) != S_IFLNK || size == 0) return -EINVAL;
  std::string_view target = n->target;
  std::shared_ptr<const MountBytes> data;
  if (n->file >= 0) {
    // The target is the data of the link's own entry.
    const MountFile& f = fs->tree.files[static_cast<size_t>(n->file)];
    data = cached_data(fs, fs->tree.pieces[f.first_piece].entry);
    if (data == nullptr) {
      log_lost(fs, f, f.first_piece);
      return -EIO;
    }
    target = std::string_view(reinterpret_cast<const char*>(data->data()), data->size());
    // A target the entry's data cannot be is never served cut at a NUL byte.
    if (target.empty() || target.size() > 4095 || target.find('\0') != std::string_view::npos) {
      if (!fs->logged[f.first_piece].exchange(true))
        log_line("%s: %s is inconsistent: a symbolic link without a valid target; reading it fails "
                 "with EIO",
                 display_name(fs->archive.c_str()).c_str(), display_name(f.name.c_str()).c_str());
      return -EIO;
    }
  }
  const size_t len = std::min(size - 1, target.size());
  std::memcpy(buf, target.data(), len);
  buf[len] = '\0';
  return 0;
}

int fs_open_file(MountFs* fs, const char* path, int flags, MountHandle** handle) {
  *handle = nullptr;
  const MountNode* n = node_of(*fs, path);
  if (n == nullptr) return -ENOENT;
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0) return -EROFS;
  const uint32_t type = n->mode & TYPE_MASK;
  if (type == S_IFDIR) return -EISDIR;
  if (type != S_IFREG) return -EACCES;
  auto h = std::make_unique<MountHandle>();
  h->file = n->file;
  const MountFile& f = fs->tree.files[static_cast<size_t>(n->file)];
  // A file in one entry's data is proven at the open; one over several
  // blocks when a read first touches each.
  if (f.piece_count == 1) {
    const uint64_t piece = f.first_piece;
    const int64_t entry = fs->tree.pieces[piece].entry;
    if (entry >= 0 && fits_cache(*fs, entry)) read_ahead(fs, entry);
    const bool done = entry >= 0 && fs->proven[static_cast<size_t>(entry)] &&
                      (!f.check_sha || fs->checked[static_cast<size_t>(n->file)] == 1);
    if (!done) {
      std::unique_lock<std::mutex> guard(h->lock);
      const int r = entry < 0 ? PIECE_LOST : hold_entry(fs, h.get(), entry, &guard);
      guard.unlock();
      if (r != 0) {
        log_lost(fs, f, piece);
        return -EIO;
      }
      if (f.check_sha && !check_file(fs, h.get(), n->file)) return -EIO;
    }
  }
  std::lock_guard<std::mutex> guard(fs->handles_lock);
  fs->handles.insert(h.get());
  *handle = h.release();
  return 0;
}

int fs_read(MountFs* fs, MountHandle* h, char* buf, size_t size, off_t offset) {
  if (offset < 0) return -EINVAL;
  const MountFile& f = fs->tree.files[static_cast<size_t>(h->file)];
  const uint64_t off = static_cast<uint64_t>(offset);
  if (off >= f.size || size == 0) return 0;
  if (f.check_sha && fs->checked[static_cast<size_t>(h->file)] != 1 && !check_file(fs, h, h->file))
    return -EIO;
  const uint64_t want = std::min<uint64_t>(size, f.size - off);
  const MountPiece* first = fs->tree.pieces.data() + f.first_piece;
  const MountPiece* last = first + f.piece_count;
  // The piece holding the first byte asked for.
  const MountPiece* p = std::upper_bound(first, last, off, [](uint64_t at, const MountPiece& q) {
                          return at < q.file_offset;
                        }) - 1;
  // A read over several blocks has the blocks after the first decoded on
  // the read-ahead threads meanwhile, rather than one after the other.
  for (const MountPiece* q = p + 1; q < last && q->file_offset < off + want; ++q)
    if (q->entry >= 0 && q->entry != p->entry && fits_cache(*fs, q->entry) &&
        !fs->proven[static_cast<size_t>(q->entry)])
      readahead_first(&fs->readahead, q->entry);
  std::unique_lock<std::mutex> guard(h->lock);
  const bool sequential = off == h->next;
  uint64_t copied = 0;
  for (; copied < want && p < last; ++p) {
    const uint64_t at = off + copied;
    const uint64_t within = at - p->file_offset;
    if (within >= p->length) continue;  // an empty piece
    const uint64_t n = std::min(want - copied, p->length - within);
    const uint64_t piece = static_cast<uint64_t>(p - fs->tree.pieces.data());
    if (f.piece_count > 1 && sequential && p->entry >= 0 && fits_cache(*fs, p->entry) &&
        h->held != p->entry)
      read_ahead(fs, p->entry);
    const int r = read_piece(fs, h, piece, within, reinterpret_cast<uint8_t*>(buf) + copied, n, &guard);
    if (r == PIECE_LOST) log_lost(fs, f, piece);
    if (r == PIECE_MISMATCH) log_mismatch(*fs, f);
    if (r != 0) return -EIO;
    copied += n;
  }
  h->next = off + copied;
  return static_cast<int>(copied);
}

void fs_release(MountFs* fs, MountHandle* handle) {
  {
    std::lock_guard<std::mutex> guard(fs->handles_lock);
    fs->handles.erase(handle);
  }
  delete handle;
}

namespace {

// The xattrs of a node: held, or read again from its catalog.  Null when
// that catalog can no longer be recovered (logged once per catalog).
std::shared_ptr<const MountXattrList> xattrs_of(MountFs* fs, const char* path, const MountNode& n) {
  static const auto none = std::make_shared<const MountXattrList>();
  if (n.xattrs.catalog < 0) return none;
  const uint32_t catalog = static_cast<uint32_t>(n.xattrs.catalog);
  auto list = xattrs_get(&fs->xattrs, catalog, n.xattrs.record,
                         [fs](uint32_t at, std::vector<CatalogRecord>* records) {
                           const MountEntry& e = fs->catalogs[at];
                           MountBytes data;
                           std::string why;
                           if (e.data_size > CATALOG_MAX_DATA || !load_whole(fs->fd, e, &data)) return false;
                           // A catalog read before a fault gives the same records again.
                           catalog_decode(data.data(), data.size(), records, &why);
                           return true;
                         });
  if (list == nullptr && !fs->catalog_logged[catalog].exchange(true)) {
    const MountEntry& e = fs->catalogs[catalog];
    log_line("%s: the catalog at byte %llu cannot be recovered any more; xattr requests for its "
             "files (%s the first) fail with EIO",
             display_name(fs->archive.c_str()).c_str(),
             static_cast<unsigned long long>(e.stored_offset - ENTRY_HEADER_SIZE - e.name.size()),
             display_name(path).c_str());
  }
  return list;
}

}  // namespace

int fs_getxattr(MountFs* fs, const char* path, const char* name, char* value, size_t size) {
  const MountNode* n = node_of(*fs, path);
  if (n == nullptr) return -ENOENT;
  const auto list = xattrs_of(fs, path, *n);
  if (list == nullptr) return -EIO;
  for (const CatalogXattr& x : *list) {
    if (x.name != name) continue;
    if (size == 0) return static_cast<int>(x.value.size());
    if (size < x.value.size()) return -ERANGE;
    std::memcpy(value, x.value.data(), x.value.size());
    return static_cast<int>(x.value.size());
  }
  return -ENODATA;
}

int fs_listxattr(MountFs* fs, const char* path, char* list, size_t size) {
  const MountNode* n = node_of(*fs, path);
  if (n == nullptr) return -ENOENT;
  const auto held = xattrs_of(fs, path, *n);
  if (held == nullptr) return -EIO;
  size_t total = 0;
  for (const CatalogXattr& x : *held) total += x.name.size() + 1;
  if (size == 0) return static_cast<int>(total);
  if (size < total) return -ERANGE;
  for (const CatalogXattr& x : *held) {
    std::memcpy(list, x.name.c_str(), x.name.size() + 1);
    list += x.name.size() + 1;
  }
  return static_cast<int>(total);
}
