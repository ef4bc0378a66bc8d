// -c: a new archive from files, directories, links and special files.  The
// tree walk (kesto/walk.h) yields the nodes in a fixed order; they become
// jobs of the ordered pipeline (a large file alone, small nodes several to a
// job), which encodes entries on the worker threads and writes them to the
// archive strictly in walk order, so the archive and every line printed are
// the same for every thread count.
//
// A large file's job opens it, reserves its entry header, streams the data
// through the entry encoder in pieces (the stored bytes go out as they are
// made) and fills the header in once the sizes and the SHA-256 are known; a
// small node's entry is made whole in memory the same way.  A member that
// comes out no shorter than its data is dropped: the entry is rewound, the
// file read again from its start and stored as it is; the second read must
// give the same SHA-256, or the file changed while it was read.
//
// By default (-B, solid blocks) the producer gathers small nodes in walk
// order into a group until the next file would not fit its block; the
// group's job reads its files straight into the block's encoder, hashing
// each, and writes the block entry and then the catalog that describes the
// group.  A file larger than a block is read and hashed in order by the
// producer, and cut into block-size pieces, each a job that reads its piece
// again into a block of its own; the catalog is made at the commit of a last
// job, once every piece has matched what the producer hashed.  No block's
// data is held in memory: the blocks in flight are held to a memory budget
// that counts lzlib's encoder and the stored bytes.
// With --no-solid every node is an entry as described above, and each job's
// entries are followed by a catalog of their records.
//
// The archive is written into a temporary file beside the target and renamed
// into place only when complete and on stable storage, so a failed run never
// leaves a partial archive under the target name.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "archive/catalog.h"
#include "archive/checksum.h"
#include "archive/compress.h"
#include "archive/entry_stream.h"
#include "archive/format.h"
#include "archive/recovery.h"
#include "archive/support.h"
#include "common/budget.h"
#include "common/pipeline.h"
#include "common/progress.h"
#include "common/frame.h"
#include "common/owners.h"
#include "kesto/metadata.h"
#include "kesto/modes.h"
#include "kesto/paths.h"
#include "kesto/walk.h"

namespace {

// Data is read in pieces of this size, into one buffer per thread.
constexpr size_t READ_PIECE = size_t{1} << 20;

// Files up to this size are stored by jobs that take several nodes at once
// (up to BATCH_NODES of them and BATCH_BYTES of data), each entry made whole
// in memory; a larger file has a job of its own that streams.  Few large
// jobs instead of one per tiny file keep the workers off the pipeline's lock.
constexpr uint64_t SMALL_FILE = uint64_t{256} << 10;
constexpr size_t BATCH_NODES = 64;
constexpr uint64_t BATCH_BYTES = uint64_t{1} << 20;

// A group of the solid layout (and a batch of one entry per file) ends
// before its names, link targets and xattrs pass this, so that its catalog
// stays far within the catalog's limit.
constexpr uint64_t GROUP_NAME_BYTES = uint64_t{16} << 20;

// Memory the solid layout's jobs may hold together: a fixed part and a share
// per thread (the rest of the process fits in what the budget leaves).
constexpr uint64_t GATE_FIXED = uint64_t{192} << 20;
constexpr uint64_t GATE_PER_THREAD = uint64_t{64} << 20;

// What a node's work tells its commit.
enum NodeOutcome {
  NODE_STORED = 0,   // the entry is written
  NODE_NOTICE,       // no entry: a line to print
  NODE_SKIPPED,      // no entry: the node was left out, with a line saying why
  NODE_WRITE_FAILED, // the archive could not be written (write_error says why)
  NODE_FAILED,       // a line saying why; the run ends with status 2
};

// One node on its way through the pipeline.  The message is printed by the
// commit, in order, and only while the archive is still being written, so a
// failed run prints what a sequential run would have printed before it.
struct Item {
  WalkNode node;
  std::string message;
  int outcome = NODE_STORED;
  int write_error = 0;
  uint64_t written = 0;     // bytes of the entry in the archive
  uint64_t data_bytes = 0;  // bytes of data read, for the progress line
  bool catalog = false;     // not a node: the catalog of the nodes before it in the job
  CatalogRecord record;     // the node as its catalog describes it, once stored
  bool captured = false;    // record already made (a directory, by the producer)
};
using Batch = std::vector<Item>;

// Job memory of the solid layout, reserved by the producer before it submits
// a job and given back by the job's work (what it no longer holds) and its
// commit (the rest), so that blocks in flight stay within the budget however
// many the window would allow.  A job larger than the budget goes alone.
struct MemoryGate {
  MemoryBudget budget;

  // Stored bytes per data byte of the last blocks made, in 1/1024: the
  // stored bytes a new block is granted follow what its neighbours needed.
  static constexpr size_t RECENT = 16;
  uint32_t recent[RECENT] = {};
  size_t recent_count = 0;
  std::mutex ratio_mutex;  // guards recent and recent_count
  void tell_stored(uint64_t stored, uint64_t data) {
    if (data == 0) return;
    std::lock_guard<std::mutex> lock(ratio_mutex);
    recent[recent_count++ % RECENT] = static_cast<uint32_t>(std::min<uint64_t>(stored * 1024 / data, 1 << 20));
  }
  // The stored bytes to grant a block of `data` bytes, at most `bound`: the
  // highest ratio of the last blocks, with a sixteenth and 1 MiB more; the
  // bound itself until 4 blocks were made.
  uint64_t stored_grant(uint64_t data, uint64_t bound) {
    std::lock_guard<std::mutex> lock(ratio_mutex);
    if (recent_count < 4) return bound;
    uint64_t ratio = 0;
    for (size_t i = 0; i < std::min(recent_count, RECENT); ++i) ratio = std::max<uint64_t>(ratio, recent[i]);
    return std::min(bound, data * ratio / 1024 + data / 16 + (uint64_t{1} << 20));
  }
};

struct Writer {
  const KestoOptions* opts = nullptr;
  Pipeline* pipeline = nullptr;
  uint32_t skipped = 0;  // paths left out, for the exit status
  bool failed = false;   // a node's failure was reported
  // Kept by the commits, in archive order.
  uint64_t offset = ARCHIVE_HEADER_SIZE;  // where the next entry starts
  std::vector<uint64_t> entry_offsets;    // where each entry starts
  Progress progress{};
  // Nodes submitted and not yet committed.  Each may keep a directory open,
  // so the walk waits while they reach the descriptor budget.
  std::mutex mutex;
  std::condition_variable committed;
  size_t in_flight = 0;
  size_t node_budget = 0;
  size_t dir_budget = 0;  // the solid layout: directories held by the groups in flight
  Batch pending;              // small nodes gathered for the next job
  uint64_t pending_bytes = 0;
  // The solid layout: the block the gathered nodes go into, the next block's
  // number, the directories the gathered nodes hold open.
  uint64_t next_block = 1;
  std::vector<const WalkDir*> pending_dirs;
  uint64_t pending_names = 0;  // name, target and xattr bytes of the gathered records
  MemoryGate gate;
};

// The pieces read from a file, the same buffer for every job of a thread.
uint8_t* read_buffer() {
  thread_local std::unique_ptr<uint8_t, FreeDeleter> buffer;
  if (!buffer) buffer.reset(static_cast<uint8_t*>(must_alloc(READ_PIECE)));
  return buffer.get();
}

// Where the encoder's data comes from: the bytes of a small entry, or a file
// read from its start.  0; an errno value when reading fails; else what the
// encoder returned.
struct Source {
  const std::string* bytes = nullptr;
  int fd = -1;
};

constexpr int SOURCE_READ_FAILED = -100;

// What a first read of a file saw, to hold a second read to it.
struct ReadRecord {
  Sha256Context sha;
  uint64_t bytes = 0;
};

int feed(EntryEncoder* encoder, const Source& source, ReadRecord* record, int* read_error) {
  if (source.fd < 0)
    return entry_encoder_write(encoder, reinterpret_cast<const uint8_t*>(source.bytes->data()),
                               source.bytes->size());
  uint8_t* piece = read_buffer();
  uint64_t offset = 0;
  for (;;) {
    const ssize_t got = pread(source.fd, piece, READ_PIECE, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      *read_error = errno;
      return SOURCE_READ_FAILED;
    }
    if (got == 0) return 0;
    offset += static_cast<uint64_t>(got);
    if (record != nullptr) {
      sha256_update(&record->sha, piece, static_cast<uint64_t>(got));
      record->bytes += static_cast<uint64_t>(got);
    }
    const int status = entry_encoder_write(encoder, piece, static_cast<size_t>(got));
    if (status != 0) return status;
  }
}

// Where an entry's bytes go: straight to its job (a large file, streamed
// with the header reserved and filled in), or into memory until the entry is
// whole (a small node of a batch), so that dropping a member that came out
// not shorter never touches the entries before it in the job.
struct Output {
  PipelineJob* job = nullptr;
  std::vector<uint8_t>* held = nullptr;

  int write(const uint8_t* bytes, size_t size) const {
    if (held == nullptr) return job_write(job, bytes, size);
    held->insert(held->end(), bytes, bytes + size);
    return 0;
  }
  int reserve(size_t size, uint64_t* at) const {
    if (held == nullptr) return job_reserve(job, size, at);
    *at = held->size();
    held->resize(held->size() + size);
    return 0;
  }
  int patch(uint64_t at, const uint8_t* bytes, size_t size) const {
    if (held == nullptr) return job_patch(job, at, bytes, size);
    std::memcpy(held->data() + at, bytes, size);
    return 0;
  }
  int rewind() const {
    if (held == nullptr) return job_rewind(job);
    held->clear();
    return 0;
  }
  uint64_t written() const { return held == nullptr ? job_written(job) : held->size(); }
};

// One pass of the encoder over the source at `level`: the header's place,
// then the stored bytes.  Returns what finish returned, SOURCE_READ_FAILED,
// or the encoder's failure; *header_at is the reserved place.
int encode_pass(const KestoOptions* opts, const WalkNode& node, const Source& source, int level,
                const Output& out, size_t header_size, uint64_t* header_at,
                EntryEncodeResult* result, ReadRecord* record, int* read_error) {
  if (const int e = out.reserve(header_size, header_at)) return e;
  const EccRequest ecc{bch_level_to_t(static_cast<unsigned>(opts->ecc_level)), opts->poly};
  const uint64_t hint =
      node.kind == WALK_FILE ? static_cast<uint64_t>(node.st.st_size) : source.bytes->size();
  EntryEncoderOwner encoder(entry_encoder_open(
      level, ecc, hint, [&out](const uint8_t* bytes, size_t size) { return out.write(bytes, size); }));
  if (!encoder) return ENTRY_STREAM_FAILED;
  const int status = feed(encoder.get(), source, record, read_error);
  if (status != 0) return status;
  return entry_encoder_finish(encoder.get(), result);
}

// The bytes an entry of this kind holds when it is not a regular file.
std::string small_data(const WalkNode& node) {
  switch (node.kind) {
    case WALK_SYMLINK:
    case WALK_HARDLINK:
      return node.target;
    case WALK_DEVICE: {
      uint8_t numbers[8];
      put_le32(numbers, static_cast<uint32_t>(major(node.st.st_rdev)));
      put_le32(numbers + 4, static_cast<uint32_t>(minor(node.st.st_rdev)));
      return std::string(reinterpret_cast<const char*>(numbers), sizeof numbers);
    }
    default:
      return {};
  }
}

int skipped(Item& item, const std::string& why) {
  item.message = std::string(program_name) + ": " + display_name(item.node.path.c_str()) + ": " +
                 why + "; skipped\n";
  return NODE_SKIPPED;
}

// Opens a file node relative to its directory without following a link and
// checks that it is the regular file the walk saw; item.node.st becomes its
// fstat.  0, or the outcome after the message.
int open_file(Item& item, UniqueFd* fd) {
  WalkNode& node = item.node;
  // O_NONBLOCK: should a FIFO have taken the file's place, opening it must not wait.
  *fd = UniqueFd(openat(node.parent->fd, node.leaf.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat now;
  if (fd->fd < 0 || fstat(fd->fd, &now) != 0) {
    const int error = errno;
    return skipped(item, std::string("cannot read: ") + std::strerror(error));
  }
  if (!S_ISREG(now.st_mode) || now.st_ino != node.st.st_ino || now.st_dev != node.st.st_dev)
    return skipped(item, "changed while being read");
  const int flags = fcntl(fd->fd, F_GETFL);
  if (flags >= 0) fcntl(fd->fd, F_SETFL, flags & ~O_NONBLOCK);
  node.st = now;
  return 0;
}

// The record of a node as a catalog stores it: kind, permission bits, time
// and owner from what the walk (or the job's fstat) saw, the link target,
// the device numbers.  The data's place is the caller's.
CatalogRecord node_record(const WalkNode& node) {
  CatalogRecord r;
  r.name = node.name;
  r.mode = node.st.st_mode;
  r.mtime = node.st.st_mtim.tv_sec;
  r.mtime_nsec = static_cast<uint32_t>(node.st.st_mtim.tv_nsec);
  r.uid = node.st.st_uid;
  r.gid = node.st.st_gid;
  switch (node.kind) {
    case WALK_HARDLINK:
      r.hardlink = true;
      r.target = node.target;
      break;
    case WALK_SYMLINK: r.target = node.target; break;
    case WALK_DEVICE:
      r.dev_major = static_cast<uint32_t>(major(node.st.st_rdev));
      r.dev_minor = static_cast<uint32_t>(minor(node.st.st_rdev));
      break;
    default: break;
  }
  return r;
}

// The owner, the times and the extended attributes of a node, into its
// record: `fd` is the regular file the job opened, or -1 (a directory is read
// through the descriptor the walk opened, a link, FIFO or device through its
// parent and leaf).  What could not be read is a line appended to *message;
// the node is stored all the same.
void capture_metadata(const KestoOptions* opts, const WalkNode& node, int fd, CatalogRecord* record,
                      std::string* message) {
  std::string why;
  int status = 0;
  if (node.kind == WALK_DIRECTORY && node.self)
    status = metadata_capture(node.self->fd, -1, nullptr, node.st, record, &why);
  else if (fd >= 0)
    status = metadata_capture(fd, -1, nullptr, node.st, record, &why);
  else if (node.parent && !node.leaf.empty())
    status = metadata_capture(-1, node.parent->fd, node.leaf.c_str(), node.st, record, &why);
  else {
    // A hard link is not opened (its xattrs are its file's); its owner is named all the same.
    record->uname = metadata_user_name(record->uid);
    record->gname = metadata_group_name(record->gid);
  }
  if (status != 0)
    *message += std::string(program_name) + ": " + display_name(node.path.c_str()) + ": " + why + "\n";
  // --numeric-owner stores the ids alone, as tar does.
  if (opts->numeric_owner) {
    record->uname.clear();
    record->gname.clear();
  }
}

// The header of an entry the encoder made.
EntryInfo entry_info_of(const std::string& name, uint32_t mode, int64_t mtime, uint32_t kind_flags,
                        const EntryEncodeResult& result) {
  EntryInfo info{};
  info.name = const_cast<char*>(name.c_str());
  info.flags = entry_with_poly_id(
      static_cast<uint32_t>(result.effective_level) | (result.ecc_flag ? ENTRY_FLAG_ECC : 0u) | kind_flags,
      result.ecc_flag ? result.poly_id : 0);
  info.data_size = result.data_size;
  info.stored_size = result.stored_size;
  info.blob_size = result.blob_size;
  std::memcpy(info.sha256, result.sha256, sizeof info.sha256);
  info.mode = mode;
  info.mtime = mtime;
  info.crc16 = result.crc16;
  return info;
}

// The work of one node: header, stored bytes, header filled in.
int encode_node(const KestoOptions* opts, Item& item, const Output& out, const Pipeline* pipeline) {
  WalkNode& node = item.node;
  if (node.kind == WALK_NOTICE) {
    item.message = node.message;
    return node.skipped ? NODE_SKIPPED : NODE_NOTICE;
  }
  // A hard link names a file of the archive: only one that was stored.
  if (node.kind == WALK_HARDLINK &&
      !node.link->wait([pipeline] { return pipeline_failure(pipeline) != 0; }))
    return skipped(item, "hard link to " + display_name(node.target.c_str()) + ", which was not stored");
  UniqueFd file;
  if (node.kind == WALK_FILE) {
    const int status = open_file(item, &file);
    node.parent.reset();  // the directory may close once its files are open
    if (status != 0) return status;
  }
  const std::string bytes = node.kind == WALK_FILE ? std::string() : small_data(node);
  const Source source{&bytes, file.fd};
  const size_t header_size = ENTRY_HEADER_SIZE + node.name.size();

  auto outcome = [&](int status, int read_error) -> int {
    if (status == SOURCE_READ_FAILED) {
      out.rewind();
      return skipped(item, std::string("cannot read: ") + std::strerror(read_error));
    }
    if (status > 0) {
      item.write_error = status;
      return NODE_WRITE_FAILED;
    }
    item.message = std::string(program_name) + ": " + display_name(node.name.c_str()) +
                   ": cannot encode entry\n";
    return NODE_FAILED;
  };

  uint64_t header_at = 0;
  int read_error = 0;
  EntryEncodeResult result{};
  // A file compressed may have to be read twice; what the first read saw is kept.
  ReadRecord first;
  const bool twice = source.fd >= 0 && opts->compression_level != 0;
  if (twice) sha256_init(&first.sha);
  int status = encode_pass(opts, node, source, opts->compression_level, out, header_size,
                           &header_at, &result, twice ? &first : nullptr, &read_error);
  if (status == ENTRY_STREAM_NOT_SHORTER) {
    // Stored as it is: the data again, at level 0, and it must be the same data.
    if (const int e = out.rewind()) return outcome(e, 0);
    status = encode_pass(opts, node, source, 0, out, header_size, &header_at, &result, nullptr,
                         &read_error);
    uint8_t digest[32] = {};
    if (twice) sha256_final(&first.sha, digest);
    if (status == 0 && twice &&
        (result.data_size != first.bytes || std::memcmp(result.sha256, digest, sizeof digest) != 0)) {
      out.rewind();
      return skipped(item, "changed while being read");
    }
  }
  if (status != 0) return outcome(status, read_error);

  const EntryInfo info = entry_info_of(node.name, node.st.st_mode, node.st.st_mtim.tv_sec,
                                      node.kind == WALK_HARDLINK ? ENTRY_FLAG_HARDLINK : 0u, result);
  std::vector<uint8_t> header(header_size);
  entry_header_bytes(&info, header.data());
  if (const int e = out.patch(header_at, header.data(), header.size())) return outcome(e, 0);
  item.written = out.written();
  item.data_bytes = node.kind == WALK_FILE ? result.data_size : 0;
  if (!item.captured) {
    item.record = node_record(node);
    capture_metadata(opts, node, file.fd, &item.record, &item.message);
  }
  item.record.size = node.kind == WALK_FILE ? result.data_size : 0;
  item.record.place = CATALOG_PLACE_ENTRY;
  node.parent.reset();
  node.self.reset();
  return NODE_STORED;
}

// Tells the hard links of a file whether it was stored.
void tell_links(Item& item, bool stored) {
  if (item.node.kind == WALK_FILE && item.node.link) item.node.link->tell(stored);
}

// Feeds one entry's data to its encoder.  `pass` counts from 0: pass 1 is
// the data again at level 0, after the member of pass 0 came out no
// shorter.  0, or what the encoder returned.
using EntryFeed = std::function<int(EntryEncoder* encoder, int pass)>;

// Where encode_fed puts an entry: room for its header, then its stored
// bytes; `restart` drops them for a second pass.  Both return 0 or an
// errno value.
struct EntryOut {
  std::function<int(const uint8_t*, size_t)> write;
  std::function<int()> restart;
};

// Encodes one entry whose data comes from `feed` into `out`, after room for
// its header, which the caller fills in from *result: at the archive's
// level, then at level 0 when the member came out no shorter.  0, or
// ENTRY_STREAM_FAILED, an errno value of `out`, or a feed's value.
int encode_fed(const KestoOptions* opts, size_t header_size, uint64_t hint, const EntryFeed& feed,
               const EntryOut& out, EntryEncodeResult* result) {
  const EccRequest ecc{bch_level_to_t(static_cast<unsigned>(opts->ecc_level)), opts->poly};
  auto pass = [&](int level, int number) {
    if (const int e = out.restart()) return e;
    const std::vector<uint8_t> header(header_size, 0);
    if (const int e = out.write(header.data(), header.size())) return e;
    EntryEncoderOwner encoder(entry_encoder_open(level, ecc, hint, out.write));
    if (!encoder) return ENTRY_STREAM_FAILED;
    const int status = feed(encoder.get(), number);
    return status != 0 ? status : entry_encoder_finish(encoder.get(), result);
  };
  int status = pass(opts->compression_level, 0);
  if (status == ENTRY_STREAM_NOT_SHORTER) status = pass(0, 1);
  return status;
}

// One whole entry of data held in memory (a catalog), its header and stored
// bytes appended to *out, compressed at the archive's level unless the
// member would come out no shorter than the data.  0, or
// ENTRY_STREAM_FAILED (nothing appended).
int memory_entry(const KestoOptions* opts, const std::string& name, uint32_t mode, int64_t mtime,
                 const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  const size_t start = out->size();
  EntryEncodeResult result{};
  const EntryOut to{[out](const uint8_t* bytes, size_t n) {
                      out->insert(out->end(), bytes, bytes + n);
                      return 0;
                    },
                    [out, start] {
                      out->resize(start);
                      return 0;
                    }};
  const int status = encode_fed(
      opts, ENTRY_HEADER_SIZE + name.size(), size,
      [data, size](EntryEncoder* e, int) { return entry_encoder_write(e, data, size); }, to, &result);
  if (status != 0) {
    out->resize(start);
    return ENTRY_STREAM_FAILED;
  }
  const EntryInfo info = entry_info_of(name, mode, mtime, 0, result);
  entry_header_bytes(&info, out->data() + start);
  return 0;
}

// The bound on the stored bytes of a block of `data` bytes.
uint64_t stored_bound(const KestoOptions* opts, uint64_t data) {
  return entry_stored_bound({bch_level_to_t(static_cast<unsigned>(opts->ecc_level)), opts->poly}, data);
}

// What a block of `data` bytes (its dictionary sized to `hint`) holds while
// it is made, as the gate counts it: the encoder (lzlib's, as it sizes its
// match finder, and the runs of codewords) and the `stored` bytes granted to
// its output, which stay until the commit; once the encoder is gone they are
// copied to the job, so twice the stored bytes at most at that point.  The
// data itself is read in pieces straight into the encoder and held nowhere.
uint64_t block_cost(const KestoOptions* opts, uint64_t hint, uint64_t data, uint64_t stored) {
  const EccRequest ecc{bch_level_to_t(static_cast<unsigned>(opts->ecc_level)), opts->poly};
  const uint64_t encoder = entry_encoder_memory(opts->compression_level, ecc, hint, data);
  return std::max(encoder + stored, 2 * stored);
}

// A file larger than a block, shared by the jobs of its pieces and of its
// catalog.  The producer reads and hashes the file in order; each piece's
// job reads its own range again into its encoder and holds it to the
// SHA-256 that the producer saw there.  The catalog is made at its commit,
// once every piece has said whether it matched.
struct LargeFile {
  UniqueFd fd;
  std::mutex mutex;
  std::string why;  // the first piece that did not match: why the file is left out

  void fail(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex);
    if (why.empty()) why = reason;
  }
  std::string reason() {
    std::lock_guard<std::mutex> lock(mutex);
    return why;
  }
};

// The entries of one group of the solid layout, in archive order: a block
// (the data of the group's files, or one piece of a large file) and then,
// for a group of nodes, its catalog.
struct Group {
  Batch items;             // the nodes; a large file's item comes read (`done`)
  std::vector<bool> done;  // per item: its outcome and record are set already
  uint64_t block = 0;      // the block's number; 0: the group has no block
  uint64_t planned = 0;    // data bytes the walk saw
  // A piece of a large file (piece_size > 0), or its catalog (large_catalog).
  std::shared_ptr<LargeFile> large;
  uint64_t piece_offset = 0, piece_size = 0;
  uint8_t piece_sha[32] = {};
  int64_t piece_mtime = 0;
  bool large_catalog = false;
  uint64_t reserved = 0;   // gate bytes, given back by the work and the commit
  uint64_t released = 0;   // of them, by the work
  uint64_t granted = 0;    // of them, for the block's stored bytes (grows while the gate has room)
  uint64_t block_data = 0; // data bytes of the block made
  size_t dirs = 0;         // directories the items hold open, for the descriptor budget
  bool close_span = false; // a catalog even when it describes nothing (pieces precede it)
  uint64_t block_written = 0, catalog_written = 0, piece_bytes = 0;
  int write_error = 0;
  std::string failure;     // a line saying why the group could not be encoded
};

// Where a block's stored bytes go while it is made: into memory, within
// the stored bytes granted to it, which grow while the gate has room; once
// it has none, the job waits to be the head and streams the rest to the
// archive, so that a block never holds more than the gate counts.
struct BlockSink {
  Group* g = nullptr;
  PipelineJob* job = nullptr;
  MemoryGate* gate = nullptr;
  std::vector<uint8_t> out;
  bool streaming = false;

  int write(const uint8_t* bytes, size_t n) {
    if (streaming) return job_write(job, bytes, n);
    if (out.size() + n > g->granted) {
      const uint64_t more = std::max<uint64_t>(out.size() + n - g->granted, uint64_t{1} << 20);
      if (budget_try_take(&gate->budget, more)) {
        g->granted += more;
        g->reserved += more;
      } else {
        if (const int e = job_stream(job)) return e;
        streaming = true;
        const int e = job_write(job, out.data(), out.size());
        std::vector<uint8_t>().swap(out);
        return e != 0 ? e : job_write(job, bytes, n);
      }
    }
    out.insert(out.end(), bytes, bytes + n);
    return 0;
  }
  int restart() {
    if (streaming) return job_rewind(job);
    out.clear();
    return 0;
  }
  EntryOut entry_out() {
    return {[this](const uint8_t* bytes, size_t n) { return write(bytes, n); }, [this] { return restart(); }};
  }
  // Fills in the header and hands the block to the job: the gate gets back
  // what the block no longer holds (its encoder; the stored bytes stay until
  // the commit, twice while they are copied into the job).
  void finish(const uint8_t* header, size_t size, MemoryGate* gate_) {
    if (streaming) {
      g->block_written = job_written(job);
      if (const int e = job_patch(job, 0, header, size)) g->write_error = e;
      // What streamed is on the archive; the job holds at most a gathered run.
      const uint64_t keep = std::min<uint64_t>(g->reserved, uint64_t{1} << 20);
      budget_give(&gate_->budget, g->reserved - keep);
      g->released = g->reserved - keep;
      return;
    }
    std::memcpy(out.data(), header, size);
    g->block_written = out.size();
    const uint64_t copying = std::min(g->reserved, 2 * static_cast<uint64_t>(out.size()));
    budget_give(&gate_->budget, g->reserved - copying);
    g->released = g->reserved - copying;
    if (const int e = job_write(job, out.data(), out.size())) g->write_error = e;
    std::vector<uint8_t>().swap(out);
    const uint64_t copy = std::min(copying, static_cast<uint64_t>(g->block_written));
    budget_give(&gate_->budget, copy);
    g->released += copy;
  }
};

// The stored bytes of a block go to the archive, or an encoding failure.
void block_failed(Group& g, int status, const std::string& name) {
  if (status > 0)
    g.write_error = status;
  else
    g.failure = std::string(program_name) + ": " + name + ": cannot encode entry\n";
}

// Reads up to `size` bytes of fd from `offset` on into the encoder, in
// pieces, hashing them into sha when given.  0 with *got the bytes fed (the
// file may end sooner); the encoder's failure; SOURCE_READ_FAILED with
// *read_error after *got bytes.
int feed_range(EntryEncoder* e, int fd, uint64_t offset, uint64_t size, Sha256Context* sha,
               uint64_t* got, int* read_error) {
  uint8_t* piece = read_buffer();
  *got = 0;
  while (*got < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(READ_PIECE, size - *got));
    const ssize_t n = pread(fd, piece, want, static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *read_error = errno;
      return SOURCE_READ_FAILED;
    }
    if (n == 0) break;
    if (sha != nullptr) sha256_update(sha, piece, static_cast<uint64_t>(n));
    if (const int status = entry_encoder_write(e, piece, static_cast<size_t>(n))) return status;
    *got += static_cast<uint64_t>(n);
  }
  return 0;
}

// Feeds `size` zero bytes: the place of bytes that no record points into.
int feed_zeros(EntryEncoder* e, uint64_t size) {
  const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(size, READ_PIECE)), 0);
  while (size > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, zeros.size()));
    if (const int status = entry_encoder_write(e, zeros.data(), n)) return status;
    size -= n;
  }
  return 0;
}

// The work of a piece of a large file: its range read into the block's
// encoder, held to what the producer hashed there.  A piece that reads
// otherwise is still written (no record will point into it) and leaves its
// file out.
int run_piece(const KestoOptions* opts, Group& g, PipelineJob* job, MemoryGate* gate) {
  const std::string name = catalog_block_name(g.block);
  int read_error = 0;
  uint64_t got = 0;
  auto feed = [&](EntryEncoder* e, int) {
    read_error = 0;
    const int status = feed_range(e, g.large->fd.fd, g.piece_offset, g.piece_size, nullptr, &got, &read_error);
    return status == SOURCE_READ_FAILED ? 0 : status;  // the block ends where the file could not be read
  };
  BlockSink sink{&g, job, gate, {}, false};
  sink.out.reserve(static_cast<size_t>(ENTRY_HEADER_SIZE + name.size() + stored_bound(opts, g.piece_size)));
  EntryEncodeResult result{};
  if (const int status = encode_fed(opts, ENTRY_HEADER_SIZE + name.size(), g.piece_size, feed,
                                    sink.entry_out(), &result)) {
    block_failed(g, status, name);
    return 0;
  }
  if (read_error != 0)
    g.large->fail(std::string("cannot read: ") + std::strerror(read_error));
  else if (result.data_size != g.piece_size || std::memcmp(result.sha256, g.piece_sha, 32) != 0)
    g.large->fail("changed while being read");
  const EntryInfo info = entry_info_of(name, 0100600, g.piece_mtime, 0, result);
  std::vector<uint8_t> header(ENTRY_HEADER_SIZE + name.size());
  entry_header_bytes(&info, header.data());
  g.piece_bytes = result.data_size;
  g.block_data = result.data_size;
  sink.finish(header.data(), header.size(), gate);
  return 0;
}

// The work of a group: its nodes read in order straight into the block's
// encoder and described, then the block entry and the catalog entry.  A
// file that cannot be read to its end, or grows beyond the block's room,
// is left out; the bytes of it already fed stay in the block, where no
// record points.  Files are told to their hard links once the block is
// made, since a block stored at level 0 reads them again: a hard link in
// the same group follows its file here.
int run_group(const KestoOptions* opts, Group& g, PipelineJob* job, const Pipeline* pipeline,
              MemoryGate* gate) {
  if (g.large_catalog) return 0;  // made at its commit
  if (g.piece_size > 0) return run_piece(opts, g, job, gate);
  const size_t count = g.items.size();
  std::vector<uint64_t> fed(count, 0);              // bytes of each item in the block
  std::vector<size_t> link_to(count, count);        // a hard link to a file of this group: its item
  uint64_t block_bytes = 0;
  // The file may have grown since the walk saw it: into what the group
  // leaves free of its block, beyond that it changed while read.
  const uint64_t slack = opts->block_size - std::min(opts->block_size, g.planned);

  // The first pass: every node described, the files' data fed in order.
  auto first_pass = [&](EntryEncoder* e) -> int {
    for (size_t i = 0; i < count; ++i) {
      Item& item = g.items[i];
      WalkNode& node = item.node;
      if (g.done[i]) continue;
      if (node.kind == WALK_NOTICE) {
        item.message = node.message;
        item.outcome = node.skipped ? NODE_SKIPPED : NODE_NOTICE;
        continue;
      }
      if (node.kind == WALK_HARDLINK) {
        size_t file = 0;
        while (file < i && !(g.items[file].node.kind == WALK_FILE && g.items[file].node.link == node.link)) ++file;
        if (file < i) {
          link_to[i] = file;  // decided once the block is made
          continue;
        }
        if (!node.link->wait([pipeline] { return pipeline_failure(pipeline) != 0; })) {
          item.outcome = skipped(item, "hard link to " + display_name(node.target.c_str()) +
                                           ", which was not stored");
          continue;
        }
      }
      if (node.kind == WALK_FILE) {
        UniqueFd file;
        int status = open_file(item, &file);
        if (status != 0) {
          item.outcome = status;
          continue;
        }
        Sha256Context sha;
        sha256_init(&sha);
        const uint64_t room = static_cast<uint64_t>(node.st.st_size) + slack;
        int read_error = 0;
        uint64_t got = 0;
        // One byte past the room tells a file that grew beyond it.
        status = feed_range(e, file.fd, 0, room + 1, &sha, &got, &read_error);
        fed[i] = got;
        block_bytes += got;
        if (status == SOURCE_READ_FAILED) {
          item.outcome = skipped(item, std::string("cannot read: ") + std::strerror(read_error));
          continue;
        }
        if (status != 0) return status;
        if (got > room) {
          item.outcome = skipped(item, "changed while being read");
          continue;
        }
        item.record = node_record(node);
        capture_metadata(opts, node, file.fd, &item.record, &item.message);
        item.record.size = got;
        item.data_bytes = got;
        if (got > 0) {
          item.record.place = CATALOG_PLACE_BLOCK;
          item.record.block = g.block;
          item.record.offset = block_bytes - got;
          sha256_final(&sha, item.record.sha256);
        }
      } else if (!item.captured) {
        item.record = node_record(node);
        capture_metadata(opts, node, -1, &item.record, &item.message);
      }
      item.outcome = NODE_STORED;
    }
    return 0;
  };
  // The second pass, at level 0: the same bytes again, each stored file
  // read anew and held to its SHA-256; a file that reads otherwise now is
  // left out, and its place, like every byte no record points into, is fed
  // as zeros.
  auto second_pass = [&](EntryEncoder* e) -> int {
    for (size_t i = 0; i < count; ++i) {
      if (fed[i] == 0) continue;
      Item& item = g.items[i];
      uint64_t got = 0;
      if (item.outcome == NODE_STORED) {
        UniqueFd file;
        int status = open_file(item, &file);
        Sha256Context sha;
        sha256_init(&sha);
        int read_error = 0;
        if (status == 0) status = feed_range(e, file.fd, 0, fed[i], &sha, &got, &read_error);
        if (status != 0 && status != SOURCE_READ_FAILED && status < NODE_NOTICE) return status;
        uint8_t digest[32];
        sha256_final(&sha, digest);
        if (status != 0 || got != fed[i] || std::memcmp(digest, item.record.sha256, 32) != 0) {
          if (status == 0 || status == SOURCE_READ_FAILED) item.outcome = skipped(item, "changed while being read");
          else item.outcome = status;
          item.record = CatalogRecord{};
        }
      }
      if (const int status = feed_zeros(e, fed[i] - got)) return status;
    }
    return 0;
  };

  BlockSink sink{&g, job, gate, {}, false};
  const std::string name = g.block != 0 ? catalog_block_name(g.block) : std::string();
  EntryEncodeResult result{};
  int status = 0;
  if (g.block == 0) {
    first_pass(nullptr);  // no file: nothing is fed
  } else {
    sink.out.reserve(static_cast<size_t>(ENTRY_HEADER_SIZE + name.size() +
                                         stored_bound(opts, std::max(g.planned, opts->block_size))));
    status = encode_fed(
        opts, ENTRY_HEADER_SIZE + name.size(), g.planned,
        [&](EntryEncoder* e, int pass) { return pass == 0 ? first_pass(e) : second_pass(e); },
        sink.entry_out(), &result);
  }
  for (size_t i = 0; i < count; ++i) {
    Item& item = g.items[i];
    if (link_to[i] < count) {
      if (status == 0 && g.items[link_to[i]].outcome == NODE_STORED) {
        item.record = node_record(item.node);
        capture_metadata(opts, item.node, -1, &item.record, &item.message);
        item.outcome = NODE_STORED;
      } else {
        item.outcome = skipped(item, "hard link to " + display_name(item.node.target.c_str()) +
                                         ", which was not stored");
      }
    }
    tell_links(item, status == 0 && item.outcome == NODE_STORED);
    item.node.parent.reset();
    item.node.self.reset();
  }
  if (status != 0) {
    block_failed(g, status, name);
    return 0;
  }
  int64_t newest = 0;
  bool any_record = false;
  for (const Item& item : g.items) {
    if (item.outcome != NODE_STORED) continue;
    newest = any_record ? std::max(newest, item.record.mtime) : item.record.mtime;
    any_record = true;
  }
  // A group whose files hold no byte (directories, links, empty files) has
  // no block: its catalog alone describes it.
  if (block_bytes == 0) g.block = 0;
  if (g.block == 0 && sink.streaming) {
    // Streamed, then found empty: nothing of it stays.
    if (const int e = job_rewind(job)) g.write_error = e;
  } else if (g.block != 0) {
    const EntryInfo info = entry_info_of(name, 0100600, newest, 0, result);
    std::vector<uint8_t> header(ENTRY_HEADER_SIZE + name.size());
    entry_header_bytes(&info, header.data());
    g.block_data = result.data_size;
    sink.finish(header.data(), header.size(), gate);
  }
  if (g.write_error != 0) return 0;
  std::vector<uint8_t> out;
  if (!any_record && g.block == 0) return 0;  // only notices: nothing to describe
  std::vector<CatalogRecord> records;
  for (Item& item : g.items)
    if (item.outcome == NODE_STORED) records.push_back(std::move(item.record));
  std::vector<uint8_t> catalog;
  out.clear();
  if (catalog_encode(records, &catalog) != 0 ||
      memory_entry(opts, CATALOG_ENTRY_NAME, 0100600, newest, catalog.data(), catalog.size(), &out) != 0) {
    g.failure = std::string(program_name) + ": " + CATALOG_ENTRY_NAME + ": cannot encode entry\n";
    return 0;
  }
  g.catalog_written = out.size();
  if (const int e = job_write(job, out.data(), out.size())) g.write_error = e;
  return 0;
}

// The catalog of a large file, made at its commit once every piece has
// been held to the producer's hashes: the file's record, or none (a catalog
// that only ends the span of the pieces) when it was left out.  0, or the
// pipeline's failure.
int commit_large_catalog(Writer& w, Group& g) {
  Item& item = g.items[0];
  if (item.outcome == NODE_STORED) {
    const std::string why = g.large->reason();
    if (!why.empty()) item.outcome = skipped(item, why);
  }
  tell_links(item, item.outcome == NODE_STORED);
  if (pipeline_failure(w.pipeline) != 0) return 0;
  std::vector<CatalogRecord> records;
  int64_t newest = 0;
  if (item.outcome == NODE_STORED) {
    newest = item.record.mtime;
    records.push_back(item.record);
  }
  if (records.empty() && !g.close_span) return 0;
  std::vector<uint8_t> catalog, out;
  if (catalog_encode(records, &catalog) != 0 ||
      memory_entry(w.opts, CATALOG_ENTRY_NAME, 0100600, newest, catalog.data(), catalog.size(), &out) != 0) {
    g.failure = std::string(program_name) + ": " + CATALOG_ENTRY_NAME + ": cannot encode entry\n";
    return 0;
  }
  if (const int e = pipeline_commit_write(w.pipeline, out.data(), out.size())) {
    g.write_error = e;
    return 0;
  }
  g.catalog_written = out.size();
  return 0;
}

// The commit of a group: the nodes' lines and counts, then the places of
// its entries.
int commit_group(Writer& w, Group& g) {
  int result = 0;
  if (g.large_catalog) commit_large_catalog(w, g);
  for (Item& item : g.items) {
    if (pipeline_failure(w.pipeline) != 0) break;
    if (w.opts->verbose && item.outcome == NODE_STORED && !item.catalog)
      print_out("%s\n", display_name(item.node.name.c_str()).c_str());
    if (!item.message.empty()) print_err("%s", item.message.c_str());
    if (item.outcome == NODE_SKIPPED) ++w.skipped;
    progress_advance(&w.progress, item.data_bytes);
  }
  if (pipeline_failure(w.pipeline) == 0) {
    if (!g.failure.empty()) {
      print_err("%s", g.failure.c_str());
      w.failed = true;
      result = -1;
    } else if (g.write_error != 0) {
      result = g.write_error;
    } else {
      progress_advance(&w.progress, g.piece_bytes);
      w.gate.tell_stored(g.block_written, g.block_data);
      for (const uint64_t written : {g.block_written, g.catalog_written}) {
        if (written == 0) continue;
        w.entry_offsets.push_back(w.offset);
        w.offset += written;
      }
    }
  }
  budget_give(&w.gate.budget, g.reserved - g.released);
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.in_flight -= g.dirs;
  }
  w.committed.notify_all();
  return result;
}

// Hands a group to the pipeline once the descriptors and the memory it
// needs are free.  0, or the pipeline's failure.
int submit_group(Writer& w, std::shared_ptr<Group> g) {
  {
    std::unique_lock<std::mutex> lock(w.mutex);
    w.committed.wait(lock, [&] { return w.in_flight == 0 || w.in_flight + g->dirs <= w.dir_budget; });
    w.in_flight += g->dirs;
  }
  if (g->block != 0) {
    const uint64_t hint = g->piece_size > 0 ? g->piece_size : g->planned;
    const uint64_t data = g->piece_size > 0 ? g->piece_size : std::max(g->planned, w.opts->block_size);
    g->granted = w.gate.stored_grant(data, stored_bound(w.opts, data));
    g->reserved = block_cost(w.opts, hint, data, g->granted);
  }
  budget_take(&w.gate.budget, g->reserved);
  const KestoOptions* opts = w.opts;
  const int status = pipeline_submit(
      w.pipeline,
      [opts, g, pipeline = w.pipeline, gate = &w.gate](PipelineJob* job) {
        return run_group(opts, *g, job, pipeline, gate);
      },
      [&w, g](int) { return commit_group(w, *g); });
  if (status != 0) {
    budget_give(&w.gate.budget, g->reserved);
    std::lock_guard<std::mutex> lock(w.mutex);
    w.in_flight -= g->dirs;  // dropped: its commit never runs
  }
  return status;
}

// Hands the gathered small nodes to the pipeline as one group, with a block
// when one of them is a file.  0, or the pipeline's failure.
int flush_group(Writer& w) {
  if (w.pending.empty()) return 0;
  auto g = std::make_shared<Group>();
  g->items = std::move(w.pending);
  g->done.assign(g->items.size(), false);
  g->planned = w.pending_bytes;
  g->dirs = w.pending_dirs.size();
  w.pending.clear();
  w.pending_bytes = 0;
  w.pending_dirs.clear();
  w.pending_names = 0;
  for (const Item& item : g->items) {
    if (item.node.kind == WALK_FILE) {
      g->block = w.next_block++;
      break;
    }
  }
  return submit_group(w, std::move(g));
}

// A file larger than a block: the producer reads it in order, hashing the
// whole file and each block-size piece, and hands each piece to a job of
// its own, which reads the piece again into its encoder; the reading and
// hashing of the next piece go on while the gate holds that piece back.  A
// last job's commit writes the file's catalog.  0, or the pipeline's failure.
int submit_large(Writer& w, WalkNode& node) {
  const uint64_t block_size = w.opts->block_size;
  Item item;
  item.node = std::move(node);
  auto large = std::make_shared<LargeFile>();
  int status = open_file(item, &large->fd);
  item.node.parent.reset();
  Sha256Context sha;
  sha256_init(&sha);
  const uint64_t first = w.next_block;
  uint64_t total = 0;
  uint8_t* buffer = read_buffer();
  while (status == 0) {
    Sha256Context piece_sha;
    sha256_init(&piece_sha);
    uint64_t got = 0;
    while (got < block_size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(READ_PIECE, block_size - got));
      const ssize_t n = pread(large->fd.fd, buffer, want, static_cast<off_t>(total + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = skipped(item, std::string("cannot read: ") + std::strerror(errno));
        break;
      }
      if (n == 0) break;
      sha256_update(&sha, buffer, static_cast<uint64_t>(n));
      sha256_update(&piece_sha, buffer, static_cast<uint64_t>(n));
      got += static_cast<uint64_t>(n);
    }
    if (status != 0 || got == 0) break;
    auto g = std::make_shared<Group>();
    g->block = w.next_block++;
    g->large = large;
    g->piece_offset = total;
    g->piece_size = got;
    sha256_final(&piece_sha, g->piece_sha);
    g->piece_mtime = item.node.st.st_mtim.tv_sec;
    total += got;
    if (const int e = submit_group(w, std::move(g))) return e;
    if (got < block_size) break;
  }
  auto g = std::make_shared<Group>();
  if (status == 0) {
    item.record = node_record(item.node);
    capture_metadata(w.opts, item.node, large->fd.fd, &item.record, &item.message);
    item.record.size = total;
    if (total > 0) {
      item.record.place = CATALOG_PLACE_BLOCK;
      item.record.block = first;
      item.record.offset = 0;
      sha256_final(&sha, item.record.sha256);
    }
    item.outcome = NODE_STORED;
  } else {
    item.outcome = status;
  }
  // A file that could not be read to its end still closes the span of the
  // pieces written before the failure, with a catalog that describes nothing.
  g->close_span = w.next_block != first;
  g->large = std::move(large);
  g->large_catalog = true;
  g->items.push_back(std::move(item));
  g->done.assign(1, true);
  return submit_group(w, std::move(g));
}

// The item of a node from the walk.  A directory is described here, on
// the producer, from the descriptor the walk opened, which is closed at once:
// directories waiting in jobs would otherwise hold one descriptor each.
Item make_item(const KestoOptions* opts, WalkNode& node) {
  Item item;
  item.node = std::move(node);
  if (item.node.kind == WALK_DIRECTORY) {
    item.record = node_record(item.node);
    capture_metadata(opts, item.node, -1, &item.record, &item.message);
    item.node.self.reset();
    item.captured = true;
  }
  return item;
}

// What the node's record will hold beside its fixed fields: its name, link
// target and xattrs, as the node's job will read them (a hard link's xattrs
// are its file's, in that file's record).
uint64_t record_bytes(const WalkNode& node) {
  uint64_t xattrs = 0;
  if (node.kind == WALK_DIRECTORY && node.self)
    xattrs = metadata_xattr_bytes(node.self->fd, -1, nullptr);
  else if (node.kind != WALK_HARDLINK && node.parent && !node.leaf.empty())
    xattrs = metadata_xattr_bytes(-1, node.parent->fd, node.leaf.c_str());
  return node.name.size() + node.target.size() + xattrs;
}

// Takes one node from the walk in the solid layout: small nodes are gathered
// into a group until the next file would not fit its block; a larger file
// goes in pieces.  0, or the pipeline's failure.
int submit_solid(Writer& w, WalkNode& node) {
  const uint64_t block_size = w.opts->block_size;
  const bool file = node.kind == WALK_FILE;
  const uint64_t bytes = file ? static_cast<uint64_t>(node.st.st_size) : 0;
  if (file && bytes > block_size) {
    if (const int status = flush_group(w)) return status;
    return submit_large(w, node);
  }
  // The directory the node keeps open until its job has read it.
  const WalkDir* dir = node.parent.get();
  const bool new_dir = dir != nullptr && std::find(w.pending_dirs.begin(), w.pending_dirs.end(), dir) ==
                                             w.pending_dirs.end();
  const uint64_t names = record_bytes(node);
  if (!w.pending.empty() &&
      (w.pending_bytes + bytes > block_size || w.pending.size() >= CATALOG_MAX_RECORDS ||
       w.pending_names + names > GROUP_NAME_BYTES || (new_dir && w.pending_dirs.size() >= std::max<size_t>(1, w.dir_budget / 4)))) {
    if (const int status = flush_group(w)) return status;
  }
  if (new_dir) w.pending_dirs.push_back(dir);
  w.pending.push_back(make_item(w.opts, node));
  w.pending_bytes += bytes;
  w.pending_names += names;
  return 0;
}

// The catalog that ends a job of one entry per file: the records of the
// nodes stored before it in the job, which add what their entries' headers
// cannot hold.  Nothing when none was stored.
void write_batch_catalog(const KestoOptions* opts, Batch& batch, Item& catalog, PipelineJob* job) {
  std::vector<CatalogRecord> records;
  int64_t newest = 0;
  for (Item& item : batch) {
    if (&item == &catalog || item.outcome != NODE_STORED) continue;
    newest = records.empty() ? item.record.mtime : std::max(newest, item.record.mtime);
    records.push_back(std::move(item.record));
  }
  if (records.empty()) return;
  std::vector<uint8_t> data, out;
  if (catalog_encode(records, &data) != 0 ||
      memory_entry(opts, CATALOG_ENTRY_NAME, 0100600, newest, data.data(), data.size(), &out) != 0) {
    catalog.message = std::string(program_name) + ": " + CATALOG_ENTRY_NAME + ": cannot encode entry\n";
    catalog.outcome = NODE_FAILED;
    return;
  }
  if (const int e = job_write(job, out.data(), out.size())) {
    catalog.outcome = NODE_WRITE_FAILED;
    catalog.write_error = e;
    return;
  }
  catalog.written = out.size();
  catalog.outcome = NODE_STORED;
}

// The work of one job: its nodes in order, until one fails.
int run_batch(const KestoOptions* opts, Batch& batch, PipelineJob* job, const Pipeline* pipeline) {
  if ((batch.size() == 1 || (batch.size() == 2 && batch[1].catalog)) && batch[0].node.kind == WALK_FILE &&
      static_cast<uint64_t>(batch[0].node.st.st_size) > SMALL_FILE) {
    batch[0].outcome = encode_node(opts, batch[0], Output{job, nullptr}, pipeline);
    tell_links(batch[0], batch[0].outcome == NODE_STORED);
    if (batch.size() == 2 && batch[0].outcome == NODE_STORED) write_batch_catalog(opts, batch, batch[1], job);
    return 0;
  }
  std::vector<uint8_t> held;
  size_t done = 0;
  for (; done < batch.size(); ++done) {
    Item& item = batch[done];
    if (item.catalog) {
      write_batch_catalog(opts, batch, item, job);
      continue;
    }
    held.clear();
    item.outcome = encode_node(opts, item, Output{nullptr, &held}, pipeline);
    if (item.outcome == NODE_STORED) {
      if (const int e = job_write(job, held.data(), held.size())) {
        item.outcome = NODE_WRITE_FAILED;
        item.write_error = e;
      }
    }
    tell_links(item, item.outcome == NODE_STORED);
    if (item.outcome == NODE_WRITE_FAILED || item.outcome == NODE_FAILED) break;
  }
  for (; done < batch.size(); ++done) tell_links(batch[done], false);
  return 0;
}

// The commit of one job: the nodes' lines, counts and places, in order.
int commit_batch(Writer& w, Batch& batch) {
  int result = 0;
  for (Item& item : batch) {
    if (result != 0 || pipeline_failure(w.pipeline) != 0) break;
    if (w.opts->verbose && item.outcome == NODE_STORED && !item.catalog)
      print_out("%s\n", display_name(item.node.name.c_str()).c_str());
    if (!item.message.empty()) print_err("%s", item.message.c_str());
    switch (item.outcome) {
      case NODE_SKIPPED: ++w.skipped; break;
      case NODE_STORED:
        w.entry_offsets.push_back(w.offset);
        w.offset += item.written;
        progress_advance(&w.progress, item.data_bytes);
        break;
      case NODE_WRITE_FAILED: result = item.write_error; break;
      case NODE_FAILED:
        w.failed = true;
        result = -1;
        break;
      default: break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.in_flight -= batch.size();
  }
  w.committed.notify_all();
  return result;
}

// Hands the gathered nodes to the pipeline as one job.  0, or the pipeline's failure.
int flush(Writer& w) {
  if (w.pending.empty()) return 0;
  auto batch = std::make_shared<Batch>(std::move(w.pending));
  w.pending.clear();
  w.pending_bytes = 0;
  w.pending_names = 0;
  batch->emplace_back();  // the catalog of the job's entries
  batch->back().catalog = true;
  batch->back().outcome = NODE_NOTICE;
  {
    std::unique_lock<std::mutex> lock(w.mutex);
    w.committed.wait(lock, [&] { return w.in_flight == 0 || w.in_flight + batch->size() <= w.node_budget; });
    w.in_flight += batch->size();
  }
  const KestoOptions* opts = w.opts;
  const size_t count = batch->size();
  const int status = pipeline_submit(
      w.pipeline,
      [opts, batch, pipeline = w.pipeline](PipelineJob* job) {
        return run_batch(opts, *batch, job, pipeline);
      },
      [&w, batch](int) { return commit_batch(w, *batch); });
  if (status != 0) {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.in_flight -= count;  // dropped: its commit never runs
  }
  return status;
}

// Takes one node from the walk: small ones are gathered, a large file goes
// alone.  0, or the pipeline's failure (the walk then stops).
int submit(Writer& w, WalkNode& node) {
  if (w.opts->block_size > 0) return submit_solid(w, node);
  const bool large = node.kind == WALK_FILE && static_cast<uint64_t>(node.st.st_size) > SMALL_FILE;
  const uint64_t bytes = node.kind == WALK_FILE ? static_cast<uint64_t>(node.st.st_size) : 0;
  const uint64_t names = record_bytes(node);
  if (large || w.pending.size() >= BATCH_NODES || w.pending_bytes + bytes > BATCH_BYTES ||
      w.pending_names + names > GROUP_NAME_BYTES) {
    if (const int status = flush(w)) return status;
  }
  w.pending.push_back(make_item(w.opts, node));
  w.pending_bytes += bytes;
  w.pending_names += names;
  return large ? flush(w) : 0;
}

// The number of worker threads: -j, else the online processors.
int thread_count(const KestoOptions* opts) {
  if (opts->threads > 0) return opts->threads;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// Jobs in flight: wide, so that while one large file is being compressed the
// workers go on with the many small files after it, instead of waiting for
// it with a window of a few entries.
constexpr size_t WINDOW_JOBS_PER_THREAD = 64;

// Nodes in flight: each may keep its directory open until its job opens it,
// so half the descriptors the process may open is the limit.
size_t node_budget() {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 4096;
  return files.rlim_cur > 192 ? static_cast<size_t>(files.rlim_cur - 64) / 2 : 64;
}

// Directories held open by the groups in flight, which the solid layout
// counts instead of nodes (a group's files mostly share a few): half of
// what the walk's own directories and the files being read leave.
size_t dir_budget() {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 4096;
  return files.rlim_cur > 128 ? static_cast<size_t>(files.rlim_cur - 96) / 2 : 8;
}

}  // namespace

// The place of the recovery record: after the last entry, before the end
// marker and the rename.  With opts->record_percent > 0 the record of the
// bytes [0, entries_end) goes here, from the entry offsets the commits kept;
// *archive_end is then where the end marker goes.  0, or 2 after a message.
// The record's mtime is the newest entry's, as -P gives it.
int add_recovery_record(const KestoOptions* opts, int archive_fd, uint64_t entries_end,
                        const std::vector<uint64_t>& entry_offsets, uint64_t* archive_end) {
  *archive_end = entries_end;
  if (opts->record_percent == 0) return 0;
  std::vector<uint64_t> walked;
  int64_t record_at = -1, mtime = 0;
  if (recovery_walk_chain(archive_fd, entries_end, &walked, &record_at, &mtime) < 0 ||
      recovery_write(archive_fd, entries_end, entry_offsets, opts->record_percent, mtime,
                     opts->threads) != 0) {
    print_err("%s: cannot write %s: %s\n", program_name, display_path(opts->archive_path).c_str(),
              std::strerror(errno));
    return 2;
  }
  struct stat st;
  if (fstat(archive_fd, &st) != 0) return 2;
  *archive_end = static_cast<uint64_t>(st.st_size);
  return 0;
}

int create_archive(const KestoOptions* opts) {
  // Memory exhausted in any allocation, on any thread, ends the run as the
  // allocation wrappers do: the message, status 2, the temporary file removed.
  std::set_new_handler([] { die_out_of_memory(); });
  // Blocks take buffers of many MiB (lzlib's match finder, the stored bytes)
  // on every worker thread.  glibc would serve them from its per-thread heaps
  // once the first one is freed, and keep what they free there: at 12
  // threads 260 MiB more at the peak.  Mapped buffers go back when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Every operand must give an acceptable name before anything is created.
  WalkPlan plan;
  if (walk_plan(opts->operands, opts->operand_count, &plan) != 0) return 1;

  UniqueFd base;
  if (std::strcmp(opts->directory, ".") != 0) {
    base = UniqueFd(open(opts->directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.fd < 0) {
      print_err("%s: cannot open directory %s: %s\n", program_name,
                display_path(opts->directory).c_str(), std::strerror(errno));
      return 2;
    }
  }

  const char* target = opts->archive_path;
  char* temp_raw = nullptr;
  // Exhausted memory ends the process through exit(), a crash or an
  // interruption through a signal: the temporary archive goes with it.
  FILE* out = open_guarded_temp_beside(target, &temp_raw);
  if (out == nullptr) {
    print_err("%s: cannot create temp file for %s: %s\n", program_name, display_path(target).c_str(),
              std::strerror(errno));
    return 2;
  }
  const Text temp_path(temp_raw);
  auto discard = [&](int status) {
    frame_release_temp();
    std::fclose(out);
    std::remove(temp_path.get());
    return status;
  };

  WalkOptions walk;
  walk.base_fd = base.fd >= 0 ? base.fd : AT_FDCWD;
  struct stat st;
  if (fstat(fileno(out), &st) != 0) return discard(2);
  walk.temp = {st.st_dev, st.st_ino};
  walk.excludes = &opts->excludes;
  walk.one_file_system = opts->one_file_system != 0;
  if (stat(target, &st) == 0) {
    walk.target_exists = true;
    walk.target = {st.st_dev, st.st_ino};
  }

  const int fd = fileno(out);
  uint8_t header[ARCHIVE_HEADER_SIZE];
  archive_header_bytes(0, ARCHIVE_VERSION, header);
  if (pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    print_err("%s: cannot write %s: %s\n", program_name, display_path(target).c_str(),
              std::strerror(errno));
    return discard(2);
  }

  Writer w;
  w.opts = opts;
  const int threads = thread_count(opts);
  w.pipeline = pipeline_open(threads, fd, ARCHIVE_HEADER_SIZE);
  if (w.pipeline == nullptr) {
    print_err("%s: cannot start worker threads: %s\n", program_name, std::strerror(errno));
    return discard(2);
  }
  pipeline_set_window(w.pipeline, WINDOW_JOBS_PER_THREAD * static_cast<size_t>(threads));
  w.node_budget = node_budget();
  w.dir_budget = dir_budget();
  // The line counts file data; the total is not known before the walk ends,
  // so it shows the bytes done and the rate.
  progress_begin(&w.progress, 0, !opts->quiet);
  w.gate.budget.limit = GATE_FIXED + GATE_PER_THREAD * static_cast<uint64_t>(threads);
  const bool solid = opts->block_size > 0;
  if (walk_tree(plan, walk, [&w](WalkNode& node) { return submit(w, node); }) == 0) {
    if (solid)
      flush_group(w);
    else
      flush(w);
  }
  uint64_t end = 0;
  const int failure = pipeline_finish(w.pipeline, &end);
  progress_end(&w.progress);
  if (failure != 0) {
    if (!w.failed)
      print_err("%s: cannot write %s: %s\n", program_name, display_path(target).c_str(),
                std::strerror(failure > 0 ? failure : EIO));
    return discard(2);
  }
  uint64_t archive_end = end;
  if (add_recovery_record(opts, fd, end, w.entry_offsets, &archive_end) != 0) return discard(2);
  if (std::fseek(out, static_cast<long>(archive_end), SEEK_SET) != 0) {
    print_err("%s: cannot write %s: %s\n", program_name, display_path(target).c_str(),
              std::strerror(errno));
    return discard(2);
  }
  frame_release_temp();  // from here on it is renamed or removed by the frame
  if (finish_archive_temp(out, temp_path.get(), target) != 0) return 2;
  if (commit_rename(temp_path.get(), target, "create", false) != 0) return 2;
  if (w.skipped > 0) {
    print_err("%s: %s: %u path(s) skipped; the archive holds everything else\n", program_name,
              display_path(target).c_str(), w.skipped);
    return 2;
  }
  return 0;
}
