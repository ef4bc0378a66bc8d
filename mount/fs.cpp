// The operations on a mounted archive.  An entry that fits the cache is
// decoded whole (BCH strip, CRC-16, decompression, SHA-256; the candidate
// repairs beyond t when that fails) and served from the cache; a larger one
// goes through the verification pass and the chunk reader of stream.h.
// Either way no byte is handed out before its proof, and an entry that
// cannot be recovered gives EIO and one log line.
#include "mount/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>

#include "common/fd.h"
#include "archive/checksum.h"
#include "archive/entry_codec.h"
#include "archive/entry_stream.h"
#include "archive/format.h"
#include "archive/recovery.h"
#include "archive/scan.h"
#include "archive/support.h"
#include "common/display.h"
#include "common/lock.h"
#include "mount/log.h"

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
// The streaming decoder keeps only the data and one piece of stored bytes;
// the whole-buffer one is the fallback for its candidate repairs.
bool load_whole(int fd, const MountEntry& e, MountBytes* out) {
  EntryInfo info;
  tree_entry_info(e, &info);
  out->clear();
  out->reserve(e.data_size);
  auto sink = [&](const uint8_t* bytes, size_t size) -> int {
    if (size > e.data_size - out->size()) return EFBIG;
    out->insert(out->end(), bytes, bytes + size);
    return 0;
  };
  {
    EntryDecoderOwner decoder(entry_decoder_open(&info, sink));
    MountBytes piece(std::min<uint64_t>(e.stored_size, 1u << 20));
    bool fed = true;
    for (uint64_t pos = 0; pos < e.stored_size && fed;) {
      const uint64_t n = std::min<uint64_t>(piece.size(), e.stored_size - pos);
      fed = fd_pread_all(fd, piece.data(), n, e.stored_offset + pos) &&
            entry_decoder_write(decoder.get(), piece.data(), n) == 0;
      pos += n;
    }
    EntryDecodeResult result{};
    if (fed && entry_decoder_finish(decoder.get(), &result) == 0 &&
        result.outcome == ENTRY_DECODE_INTACT)
      return true;
  }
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

void log_unrecoverable(const MountFs& fs, const MountEntry& e) {
  log_line("%s: %s cannot be recovered; reads of it fail with EIO",
           display_name(fs.archive.c_str()).c_str(), display_name(e.name.c_str()).c_str());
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
  st->st_uid = fs.uid;
  st->st_gid = fs.gid;
  st->st_size = static_cast<off_t>(n.size);
  st->st_blocks = static_cast<blkcnt_t>((n.size + 511) / 512);
  st->st_blksize = 4096;
  st->st_rdev = n.rdev;
  st->st_mtim.tv_sec = n.mtime;
  st->st_atim.tv_sec = n.mtime;
  st->st_ctim.tv_sec = n.mtime;
}

bool fits_cache(const MountFs& fs, const MountEntry& e) { return e.data_size <= fs.cache.budget; }

// The proven data of a cached entry; null (and one log line at the first
// failure) when it cannot be recovered.
std::shared_ptr<const MountBytes> cached_data(MountFs* fs, int64_t id) {
  const MountEntry& e = fs->tree.entries[static_cast<size_t>(id)];
  bool first_failure = false;
  auto data = cache_get(&fs->cache, id, [&](MountBytes* out) { return load_whole(fs->fd, e, out); },
                        &first_failure);
  if (first_failure) log_unrecoverable(*fs, e);
  if (data != nullptr) fs->proven[static_cast<size_t>(id)] = true;
  return data;
}

// The proof of a streamed entry, made by the first caller.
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
    if (slot->state == 2) log_unrecoverable(*fs, e);
  }
  return slot->state == 1 ? slot : nullptr;
}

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

  int version = 0;
  uint32_t info_word = 0;
  int64_t length = 0, end_marker = 0;
  ArchiveIndex index{};
  if (scan_archive(path, &version, &info_word, &length, &index, &end_marker) != 0) return 3;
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
      const ssize_t got = pread(fs->fd, window.data(), window.size(), static_cast<off_t>(offset));
      if (got < static_cast<ssize_t>(need)) return false;
      window.resize(static_cast<size_t>(got));
      window_start = offset;
      f.reset(fmemopen(window.data(), window.size(), "rb"));
      if (f == nullptr) return false;
    }
    return fseeko(f.get(), static_cast<off_t>(offset - window_start), SEEK_SET) == 0 &&
           read_entry_header(f.get(), info) == 0;
  };
  tree_init(&fs->tree, static_cast<int64_t>(std::time(nullptr)));
  fs->tree.entries.reserve(index.count);
  fs->tree.nodes.reserve(index.count + 1);
  fs->tree.by_path.reserve(index.count + 1);
  for (uint64_t i = 0; i < index.count; ++i) {
    const IndexEntry& at = index.entries[i];
    EntryInfo info{};
    if (!header_at(at, &info)) {
      print_err("%s: cannot read entry header at %lld\n", program_name,
                static_cast<long long>(at.offset));
      return 3;
    }
    std::unique_ptr<char, decltype(&std::free)> name(info.name, &std::free);
    MountTreeInput input{};
    input.entry.name = info.name;
    input.entry.stored_offset =
        static_cast<uint64_t>(at.offset) + ENTRY_HEADER_SIZE + std::strlen(info.name);
    input.entry.stored_size = info.stored_size;
    input.entry.blob_size = info.blob_size;
    input.entry.data_size = info.data_size;
    input.entry.flags = info.flags;
    input.entry.crc16 = info.crc16;
    std::memcpy(input.entry.sha256, info.sha256, 32);
    input.mode = info.mode;
    input.mtime = info.mtime;
    input.hidden = recovery_entry_is_record(&info) != 0;  // never shown

    std::string small;
    const std::string* small_data = nullptr;
    if (!input.hidden && tree_needs_small_data(info.mode, info.flags) && info.data_size <= 65536) {
      MountBytes bytes;
      if (load_whole(fs->fd, input.entry, &bytes)) {
        small.assign(bytes.begin(), bytes.end());
        small_data = &small;
      }
    }
    std::string why;
    if (tree_add_entry(&fs->tree, input, small_data, &why) != 0)
      log_line("%s: %s %s; not shown", display_name(path).c_str(), display_name(input.entry.name.c_str()).c_str(),
               why.c_str());
  }
  tree_finish(&fs->tree);
  fs->proven = std::make_unique<std::atomic<bool>[]>(fs->tree.entries.size());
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
  if (fs->fd >= 0) close(fs->fd);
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
  const auto data = cached_data(fs, n->entry);
  if (data == nullptr) return -EIO;
  const size_t len = std::min(size - 1, data->size());
  std::memcpy(buf, data->data(), len);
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
  h->entry = n->entry;
  const MountEntry& e = fs->tree.entries[static_cast<size_t>(n->entry)];
  if (fits_cache(*fs, e)) {
    // The entries that follow are decoded meanwhile, up to half the cache
    // ahead, for a reader that goes on in archive order.
    const uint64_t ahead = fs->cache.budget / 2;
    readahead_after(&fs->readahead, n->entry, static_cast<int64_t>(fs->tree.entries.size()),
                    [&](int64_t id, uint64_t* bytes) {
                      const uint64_t size = fs->tree.entries[static_cast<size_t>(id)].data_size;
                      *bytes += size;
                      return size <= fs->cache.budget && *bytes <= ahead;
                    });
    if (!fs->proven[static_cast<size_t>(n->entry)]) {
      h->data = cached_data(fs, n->entry);
      if (h->data == nullptr) return -EIO;
    }
  } else {
    h->proof = proven(fs, n->entry);
    if (h->proof == nullptr) return -EIO;
  }
  std::lock_guard<std::mutex> guard(fs->handles_lock);
  fs->handles.insert(h.get());
  *handle = h.release();
  return 0;
}

int fs_read(MountFs* fs, MountHandle* h, char* buf, size_t size, off_t offset) {
  if (offset < 0) return -EINVAL;
  const MountEntry& e = fs->tree.entries[static_cast<size_t>(h->entry)];
  const uint64_t off = static_cast<uint64_t>(offset);
  if (h->proof == nullptr) {
    std::shared_ptr<const MountBytes> data;
    {
      std::lock_guard<std::mutex> guard(h->lock);
      if (h->data == nullptr) h->data = cached_data(fs, h->entry);
      data = h->data;
    }
    if (data == nullptr) return -EIO;
    if (off >= data->size()) return 0;
    const size_t n = std::min<uint64_t>(size, data->size() - off);
    std::memcpy(buf, data->data() + off, n);
    return static_cast<int>(n);
  }
  std::lock_guard<std::mutex> guard(h->lock);
  const int64_t got = stream_read(fs->fd, e, h->proof->proof, &h->cursor,
                                  reinterpret_cast<uint8_t*>(buf), size, off);
  if (got < 0) {
    log_line("%s: %s no longer matches its proof; read fails with EIO",
             display_name(fs->archive.c_str()).c_str(), display_name(e.name.c_str()).c_str());
    h->cursor = MountCursor{};
    return -EIO;
  }
  return static_cast<int>(got);
}

void fs_release(MountFs* fs, MountHandle* handle) {
  {
    std::lock_guard<std::mutex> guard(fs->handles_lock);
    fs->handles.erase(handle);
  }
  delete handle;
}
