// The recovery record: systematic Reed-Solomon erasure coding over GF(2^8)
// with ISA-L's Cauchy matrices (any k of a stripe's k + p blocks rebuild the
// other p), CRC-32 per 4 KiB block to tell which blocks are lost, and the
// metadata twice with CRCs per 4 KiB segment.
//
// Encoding streams: the covered bytes are read front to back in large pieces,
// and each block adds its share to its stripe's parity (ec_encode_data_update),
// so no stripe has to be gathered.  The parity lives in the output file,
// mapped shared, so the kernel bounds what stays resident.  Worker threads
// split every piece by stripe, so two threads never touch one stripe's parity
// and the result does not depend on the thread count.
//
// A CRC-32 of a fixed-length block also locates a single flipped bit: the
// difference of two CRCs of equal length is the CRC of the error pattern,
// which differs for every single-bit pattern within 2^32 bits.  Scattered bit
// flips are therefore corrected in place and cost no parity.
#include "archive/recovery.h"

#include <isa-l/crc.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/media.h"
#include "archive/scan.h"

namespace {

constexpr uint64_t B = RECOVERY_BLOCK_SIZE;
constexpr uint32_t BLOCK_BITS = RECOVERY_BLOCK_SIZE * 8;
constexpr char META_MAGIC[8] = {'K', 'S', 'T', 'O', 'r', 'r', 'm', '1'};
constexpr uint32_t HEAD_FIXED = 72;
constexpr uint64_t RECORD_HEADER_SIZE = ENTRY_HEADER_SIZE + sizeof(RECOVERY_ENTRY_NAME) - 1;
constexpr uint64_t READ_PIECE = 8u << 20;  // bytes read at a time by the streaming passes
constexpr int STRIPE_MAX = 255;            // k + p of one GF(2^8) codeword

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t align_up(uint64_t a) { return ceil_div(a, B) * B; }

uint32_t block_crc(const uint8_t* block) { return crc32_gzip_refl(0, block, static_cast<uint64_t>(B)); }

// The CRC of a 4 KiB block whose first length bytes are data and the rest zero.
uint32_t padded_crc(const uint8_t* data, uint64_t length) {
  if (length == B) return block_crc(data);
  uint8_t block[B] = {};
  std::memcpy(block, data, length);
  return block_crc(block);
}

// Maps the CRC difference of every single-bit error in a 4 KiB block to the
// bit's position (byte * 8 + bit).  The difference for a bit in byte i is the
// raw CRC register after that byte and 4095 - i zero bytes.
const std::unordered_map<uint32_t, uint32_t>& single_bit_syndromes() {
  static const std::unordered_map<uint32_t, uint32_t> table = [] {
    uint32_t t[256];
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t r = n;
      for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
      t[n] = r;
    }
    std::unordered_map<uint32_t, uint32_t> map;
    map.reserve(BLOCK_BITS * 2);
    for (uint32_t bit = 0; bit < 8; ++bit) {
      uint32_t r = t[1u << bit];
      for (uint64_t i = B; i-- > 0;) {
        map.emplace(r, static_cast<uint32_t>(i * 8 + bit));
        r = t[r & 0xffu] ^ (r >> 8);
      }
    }
    return map;
  }();
  return table;
}

int online_threads(int threads) {
  if (threads > 0) return threads;
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Reads exactly length bytes at offset; bytes past the end of the file read
// as zero.  0, or -1 with errno set (a refusal of the medium too).
int read_at(int fd, uint8_t* buf, uint64_t length, uint64_t offset) {
  return recovery_read_bytes(fd, buf, length, offset) == 1 ? 0 : -1;
}

int write_at(int fd, const uint8_t* buf, uint64_t length, uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    const ssize_t put = pwrite(fd, buf + done, length - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<uint64_t>(put);
  }
  return 0;
}

void put_leb128(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    out.push_back(byte);
  } while (v != 0);
}

// Where every piece of a record lies, from its geometry and body size.
struct Layout {
  uint64_t body_size, segments, head_size, meta_size;
  uint64_t data_offset, parity_offset, copy_b_offset, end_offset;
};

Layout layout_of(const RecoveryGeometry& geo, uint64_t body_size) {
  Layout l{};
  l.body_size = body_size;
  l.segments = ceil_div(body_size, B);
  l.head_size = HEAD_FIXED + 4 * l.segments + 4;
  l.meta_size = l.head_size + body_size;
  l.data_offset = geo.covered_size + RECORD_HEADER_SIZE;
  l.parity_offset = align_up(l.data_offset + l.meta_size);
  l.copy_b_offset = l.parity_offset + uint64_t{geo.parity_blocks} * B;
  l.end_offset = l.copy_b_offset + l.meta_size;
  return l;
}

// The metadata body: block CRCs, then the entry offsets as LEB128 deltas.
std::vector<uint8_t> make_body(const std::vector<uint32_t>& crcs, const std::vector<uint64_t>& offsets) {
  std::vector<uint8_t> body(crcs.size() * 4);
  for (size_t i = 0; i < crcs.size(); ++i) put_le32(&body[i * 4], crcs[i]);
  uint64_t previous = 0;
  for (uint64_t o : offsets) {
    put_leb128(body, o - previous);
    previous = o;
  }
  return body;
}

std::vector<uint8_t> make_head(const RecoveryGeometry& geo, int64_t mtime, uint64_t entry_count,
                               const std::vector<uint8_t>& body) {
  const Layout l = layout_of(geo, body.size());
  std::vector<uint8_t> head(l.head_size, 0);
  std::memcpy(head.data(), META_MAGIC, 8);
  put_le32(&head[8], static_cast<uint32_t>(l.head_size));
  put_le32(&head[12], RECOVERY_BLOCK_SIZE);
  put_le64(&head[16], geo.covered_size);
  put_le64(&head[24], geo.data_blocks);
  put_le32(&head[32], geo.stripes);
  put_le32(&head[36], geo.parity_blocks);
  put_le32(&head[40], geo.percent);
  put_le32(&head[44], static_cast<uint32_t>(l.segments));
  put_le64(&head[48], entry_count);
  put_le64(&head[56], body.size());
  put_le64(&head[64], static_cast<uint64_t>(mtime));
  for (uint64_t s = 0; s < l.segments; ++s) {
    const uint64_t length = std::min<uint64_t>(B, body.size() - s * B);
    put_le32(&head[HEAD_FIXED + 4 * s], padded_crc(&body[s * B], length));
  }
  put_le32(&head[l.head_size - 4], crc32_gzip_refl(0, head.data(), l.head_size - 4));
  return head;
}

// The record entry's header and name, as write_entry_header writes them.
std::vector<uint8_t> make_entry_header(uint64_t data_size, int64_t mtime, const uint8_t* data) {
  EntryInfo info{};
  std::string name = RECOVERY_ENTRY_NAME;
  info.name = name.data();
  info.flags = ENTRY_FLAG_PASSTHROUGH;
  info.data_size = info.stored_size = info.blob_size = data_size;
  sha256_buffer(data, data_size, info.sha256);
  info.mode = RECOVERY_ENTRY_MODE;
  info.mtime = mtime;
  info.crc16 = crc16_compute(data, data_size);
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  if (f == nullptr) return {};
  const int rc = write_entry_header(f, &info);
  std::fclose(f);
  std::vector<uint8_t> bytes;
  if (rc == 0) bytes.assign(buf, buf + size);
  std::free(buf);
  return bytes;
}

// The Cauchy coding matrix and ISA-L tables of one (k, p) shape.
struct Code {
  int k = 0, p = 0;
  std::vector<uint8_t> matrix;  // (k + p) x k, identity on top
  std::vector<uint8_t> tables;  // ec_init_tables of the p parity rows
};

Code make_code(int k, int p) {
  Code c;
  c.k = k;
  c.p = p;
  c.matrix.resize(static_cast<size_t>(k + p) * k);
  gf_gen_cauchy1_matrix(c.matrix.data(), k + p, k);
  c.tables.resize(static_cast<size_t>(32) * k * std::max(p, 1));
  if (p > 0) ec_init_tables(k, p, &c.matrix[static_cast<size_t>(k) * k], c.tables.data());
  return c;
}

// Codes for the (at most four) stripe shapes of a geometry.
struct CodeSet {
  std::deque<Code> codes;  // stable addresses
  const Code& get(int k, int p) {
    for (const Code& c : codes)
      if (c.k == k && c.p == p) return c;
    codes.push_back(make_code(k, p));
    return codes.back();
  }
};

// Owned shared mapping.
struct Mapping {
  uint8_t* base = nullptr;
  size_t length = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (base != nullptr) munmap(base, length);
  }
};

// Runs body(t) for t in [0, threads), on the calling thread when threads is 1.
template <typename F>
void run_threads(int threads, F body) {
  if (threads <= 1) {
    body(0);
    return;
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(body, t);
  for (auto& th : pool) th.join();
}

}  // namespace

int64_t recovery_locate_single_bit(uint32_t actual, uint32_t expected, uint64_t valid_bytes) {
  const auto& map = single_bit_syndromes();
  const auto it = map.find(actual ^ expected);
  if (it == map.end() || it->second / 8 >= valid_bytes) return -1;
  return it->second;
}

int recovery_read_bytes(int fd, uint8_t* buffer, uint64_t length, uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    // On a descriptor the media layer serves, unreadable blocks read as
    // zeros (told once), which the block CRCs then catch.
    const ssize_t got = media_pread(fd, buffer + done, length - done, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return media_error(errno) ? 0 : -1;
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  std::memset(buffer + done, 0, length - done);
  return 1;
}

void recovery_block_span(const RecoveryRecord* rec, uint64_t b, uint64_t* offset, uint64_t* length) {
  const uint64_t n = rec->geo.data_blocks;
  if (b < n) {
    *offset = b * B;
    *length = std::min<uint64_t>(B, rec->geo.covered_size - b * B);
  } else {
    *offset = rec->parity_offset + (b - n) * B;
    *length = B;
  }
}

int recovery_read_block(int fd, const RecoveryRecord* rec, uint64_t block, uint8_t* out) {
  uint64_t offset, length;
  recovery_block_span(rec, block, &offset, &length);
  std::memset(out + length, 0, B - length);
  return recovery_read_bytes(fd, out, length, offset);
}

uint64_t recovery_stripe_block(const RecoveryGeometry* geo, uint32_t stripe, uint32_t pos) {
  const uint32_t k = recovery_stripe_data(geo, stripe);
  return pos < k ? uint64_t{pos} * geo->stripes + stripe
                 : geo->data_blocks + uint64_t{pos - k} * geo->stripes + stripe;
}

uint32_t recovery_block_stripe(const RecoveryGeometry* geo, uint64_t block) {
  const uint64_t n = geo->data_blocks;
  return static_cast<uint32_t>((block < n ? block : block - n) % geo->stripes);
}

uint32_t recovery_block_position(const RecoveryGeometry* geo, uint64_t block) {
  const uint64_t n = geo->data_blocks;
  if (block < n) return static_cast<uint32_t>(block / geo->stripes);
  return recovery_stripe_data(geo, recovery_block_stripe(geo, block)) +
         static_cast<uint32_t>((block - n) / geo->stripes);
}

int recovery_solve_stripe(const RecoveryGeometry* geo, uint32_t stripe, uint8_t* store,
                          const uint8_t* state) {
  const int k = static_cast<int>(recovery_stripe_data(geo, stripe));
  const int p = static_cast<int>(recovery_stripe_parity(geo, stripe));
  auto buf_of = [&](int pos) { return store + static_cast<size_t>(pos) * B; };
  std::vector<int> lost, rows, lost_parity;
  for (int pos = 0; pos < k; ++pos)
    if (state[pos] != RECOVERY_BLOCK_GOOD) lost.push_back(pos);
  for (int pos = k; pos < k + p; ++pos) {
    if (state[pos] == RECOVERY_BLOCK_GOOD && rows.size() < lost.size()) rows.push_back(pos);
    if (state[pos] == RECOVERY_BLOCK_LOST) lost_parity.push_back(pos);
  }
  if (rows.size() < lost.size()) return 0;
  if (lost.empty() && lost_parity.empty()) return 1;
  std::vector<uint8_t> matrix(static_cast<size_t>(k + p) * k);  // identity on top, as the encoder's
  gf_gen_cauchy1_matrix(matrix.data(), k + p, k);
  auto row_of = [&](int pos) { return &matrix[static_cast<size_t>(pos) * k]; };
  std::vector<uint8_t*> data(k);
  for (int i = 0; i < k; ++i) data[i] = buf_of(i);
  if (!lost.empty()) {
    // With L data blocks lost and L parity rows chosen, each row's syndrome
    // (its parity minus what the surviving data gives) equals the L x L
    // submatrix of the lost columns times the lost blocks, so an L x L
    // inverse rebuilds them; the k x k one that a full decode inverts costs
    // k^3 field products per stripe.
    const int L = static_cast<int>(lost.size());
    std::vector<uint8_t> sub(static_cast<size_t>(L) * L), inverse(static_cast<size_t>(L) * L);
    for (int r = 0; r < L; ++r)
      for (int j = 0; j < L; ++j) sub[static_cast<size_t>(r) * L + j] = row_of(rows[r])[lost[j]];
    if (gf_invert_matrix(sub.data(), inverse.data(), L) != 0) return 0;  // never for Cauchy rows
    std::vector<uint8_t> coefficients(static_cast<size_t>(L) * k);
    for (int r = 0; r < L; ++r) std::memcpy(&coefficients[static_cast<size_t>(r) * k], row_of(rows[r]), k);
    std::vector<uint8_t> tables(static_cast<size_t>(32) * k * L);
    ec_init_tables(k, L, coefficients.data(), tables.data());
    std::vector<uint8_t> syndromes(static_cast<size_t>(L) * B);
    std::vector<uint8_t*> syndrome(L), targets(L);
    for (int r = 0; r < L; ++r) {
      std::memset(buf_of(lost[r]), 0, B);
      syndrome[r] = &syndromes[static_cast<size_t>(r) * B];
      targets[r] = buf_of(lost[r]);
    }
    ec_encode_data(static_cast<int>(B), k, L, tables.data(), data.data(), syndrome.data());
    for (int r = 0; r < L; ++r) {
      const uint8_t* parity = buf_of(rows[r]);
      for (uint64_t i = 0; i < B; ++i) syndrome[r][i] ^= parity[i];
    }
    std::vector<uint8_t> solve(static_cast<size_t>(32) * L * L);
    ec_init_tables(L, L, inverse.data(), solve.data());
    ec_encode_data(static_cast<int>(B), L, L, solve.data(), syndrome.data(), targets.data());
  }
  if (!lost_parity.empty()) {
    const int L = static_cast<int>(lost_parity.size());
    std::vector<uint8_t> coefficients(static_cast<size_t>(L) * k);
    std::vector<uint8_t*> targets(L);
    for (int r = 0; r < L; ++r) {
      std::memcpy(&coefficients[static_cast<size_t>(r) * k], row_of(lost_parity[r]), k);
      targets[r] = buf_of(lost_parity[r]);
    }
    std::vector<uint8_t> tables(static_cast<size_t>(32) * k * L);
    ec_init_tables(k, L, coefficients.data(), tables.data());
    ec_encode_data(static_cast<int>(B), k, L, tables.data(), data.data(), targets.data());
  }
  return 1;
}

int recovery_entry_is_record(const EntryInfo* info) {
  if (info == nullptr || info->name == nullptr) return 0;
  return std::strcmp(info->name, RECOVERY_ENTRY_NAME) == 0 && info->mode == RECOVERY_ENTRY_MODE &&
                 (info->flags & ENTRY_FLAG_PASSTHROUGH) != 0
             ? 1
             : 0;
}

static_assert(sizeof META_MAGIC == RECOVERY_HEAD_MAGIC_SIZE);

int recovery_entry_resembles_record(const EntryInfo* info, const uint8_t* head, size_t head_size) {
  if (info == nullptr || info->name == nullptr || recovery_entry_is_record(info) != 0) return 0;
  if ((info->flags & ENTRY_FLAG_PASSTHROUGH) == 0) return 0;
  if (std::strcmp(info->name, RECOVERY_ENTRY_NAME) != 0 && info->mode != RECOVERY_ENTRY_MODE) return 0;
  return head != nullptr && head_size >= sizeof META_MAGIC &&
                 std::memcmp(head, META_MAGIC, sizeof META_MAGIC) == 0
             ? 1
             : 0;
}

int recovery_plan(uint64_t covered_size, int percent, RecoveryGeometry* geo) {
  if (covered_size == 0 || percent < 1 || percent > RECOVERY_MAX_PERCENT) return -1;
  const uint64_t n = ceil_div(covered_size, B);
  const uint64_t parity = std::max<uint64_t>(1, (n * static_cast<uint64_t>(percent) + 50) / 100);
  uint64_t stripes = std::max<uint64_t>(1, ceil_div(n + parity, STRIPE_MAX));
  while (ceil_div(n, stripes) + ceil_div(parity, stripes) > STRIPE_MAX) ++stripes;
  if (stripes > n || stripes > UINT32_MAX || parity > UINT32_MAX) return -1;
  geo->covered_size = covered_size;
  geo->data_blocks = n;
  geo->stripes = static_cast<uint32_t>(stripes);
  geo->parity_blocks = static_cast<uint32_t>(parity);
  geo->percent = static_cast<uint32_t>(percent);
  return 0;
}

uint32_t recovery_stripe_data(const RecoveryGeometry* geo, uint32_t stripe) {
  return static_cast<uint32_t>(ceil_div(geo->data_blocks - stripe, geo->stripes));
}

uint32_t recovery_stripe_parity(const RecoveryGeometry* geo, uint32_t stripe) {
  return geo->parity_blocks / geo->stripes + (stripe < geo->parity_blocks % geo->stripes ? 1 : 0);
}

int recovery_write(int fd, uint64_t covered_size, const std::vector<uint64_t>& entry_offsets,
                   int percent, int64_t mtime, int threads) {
  RecoveryGeometry geo{};
  if (recovery_plan(covered_size, percent, &geo) != 0) {
    errno = EINVAL;
    return -1;
  }
  threads = std::min<int>(online_threads(threads), static_cast<int>(geo.stripes));
  const uint64_t n = geo.data_blocks, S = geo.stripes, P = geo.parity_blocks;
  const uint64_t body_size = (n + P) * 4 + make_body({}, entry_offsets).size();
  const Layout l = layout_of(geo, body_size);
  const uint64_t final_size = l.end_offset;  // the end marker is the caller's

  // A zeroed, allocated region for the record, mapped shared.
  if (ftruncate(fd, static_cast<off_t>(covered_size)) != 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(final_size)) != 0) return -1;
  const int fa = posix_fallocate(fd, static_cast<off_t>(covered_size),
                                 static_cast<off_t>(final_size - covered_size));
  if (fa != 0 && fa != EOPNOTSUPP && fa != EINVAL) {
    errno = fa;
    return -1;
  }
  const uint64_t map_base = covered_size / B * B;
  Mapping map;
  map.length = final_size - map_base;
  void* m = mmap(nullptr, map.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(map_base));
  if (m == MAP_FAILED) return -1;
  map.base = static_cast<uint8_t*>(m);
  uint8_t* parity = map.base + (l.parity_offset - map_base);

  CodeSet codes;
  std::vector<const Code*> stripe_code(S);
  for (uint32_t s = 0; s < S; ++s)
    stripe_code[s] = &codes.get(static_cast<int>(recovery_stripe_data(&geo, s)),
                                static_cast<int>(recovery_stripe_parity(&geo, s)));
  std::vector<uint32_t> crcs(n + P);

  // Streams the covered bytes in pieces; worker t owns stripes [S*t/T, S*(t+1)/T).
  const uint64_t piece_blocks = std::max<uint64_t>(1, READ_PIECE / B);
  const uint64_t pieces = ceil_div(n, piece_blocks);
  std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(piece_blocks * B),
                                     std::vector<uint8_t>(piece_blocks * B)};
  auto read_piece = [&](uint64_t i) -> int {
    const uint64_t first = i * piece_blocks * B;
    const uint64_t length = std::min(piece_blocks * B, covered_size - first);
    uint8_t* buf = buffers[i % 2].data();
    if (read_at(fd, buf, length, first) != 0) return -1;
    std::memset(buf + length, 0, piece_blocks * B - length);  // the virtual padding
    return 0;
  };
  auto encode_piece = [&](uint64_t i, int t) {
    const uint64_t s0 = S * t / threads, s1 = S * (t + 1) / threads;
    const uint64_t b0 = i * piece_blocks, b1 = std::min(n, b0 + piece_blocks);
    const uint8_t* buf = buffers[i % 2].data();
    for (uint64_t row = b0 / S; row * S < b1; ++row) {
      for (uint64_t s = s0; s < s1; ++s) {
        const uint64_t b = row * S + s;
        if (b < b0 || b >= b1) continue;
        uint8_t* block = const_cast<uint8_t*>(buf + (b - b0) * B);
        crcs[b] = block_crc(block);
        const Code& c = *stripe_code[s];
        if (c.p == 0) continue;
        uint8_t* out[STRIPE_MAX];
        for (int j = 0; j < c.p; ++j) out[j] = parity + (uint64_t(j) * S + s) * B;
        ec_encode_data_update(static_cast<int>(B), c.k, c.p, static_cast<int>(row),
                              const_cast<uint8_t*>(c.tables.data()), block, out);
      }
    }
  };

  if (read_piece(0) != 0) return -1;
  if (threads == 1) {
    for (uint64_t i = 0; i < pieces; ++i) {
      if (i > 0 && read_piece(i) != 0) return -1;
      encode_piece(i, 0);
    }
  } else {
    // Piece i is encoded while piece i + 1 is read.
    std::barrier sync(threads + 1);
    std::atomic<uint64_t> current{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (;;) {
          sync.arrive_and_wait();
          if (stop.load()) return;
          encode_piece(current.load(), t);
          sync.arrive_and_wait();
        }
      });
    int failed = 0, saved_errno = 0;
    for (uint64_t i = 0; i < pieces; ++i) {
      current.store(i);
      sync.arrive_and_wait();
      if (i + 1 < pieces && failed == 0 && read_piece(i + 1) != 0) {
        failed = -1;
        saved_errno = errno;
      }
      sync.arrive_and_wait();
    }
    stop.store(true);
    sync.arrive_and_wait();
    for (auto& th : pool) th.join();
    if (failed != 0) {
      errno = saved_errno;
      return -1;
    }
  }
  const int crc_threads = online_threads(threads);
  run_threads(std::min<int>(crc_threads, static_cast<int>(P)), [&](int t) {
    const int T = std::min<int>(crc_threads, static_cast<int>(P));
    for (uint64_t j = P * t / T; j < P * (t + 1) / T; ++j) crcs[n + j] = block_crc(parity + j * B);
  });

  const std::vector<uint8_t> body = make_body(crcs, entry_offsets);
  const std::vector<uint8_t> head = make_head(geo, mtime, entry_offsets.size(), body);
  uint8_t* a = map.base + (l.data_offset - map_base);
  std::memcpy(a, head.data(), head.size());
  std::memcpy(a + head.size(), body.data(), body.size());
  uint8_t* bcopy = map.base + (l.copy_b_offset - map_base);
  std::memcpy(bcopy, body.data(), body.size());
  std::memcpy(bcopy + body.size(), head.data(), head.size());
  const std::vector<uint8_t> header = make_entry_header(l.end_offset - l.data_offset, mtime, a);
  if (header.size() != RECORD_HEADER_SIZE) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(map.base + (covered_size - map_base), header.data(), header.size());
  return 0;
}

namespace {

// A head that passed its CRC, with the geometry it names.
struct Head {
  RecoveryGeometry geo;
  int64_t mtime;
  uint64_t entry_count;
  Layout layout;
  std::vector<uint32_t> segment_crcs;
};

// Parses and checks the head at offset h; 1 when it is a head of a record
// whose copy A or copy B lies exactly there, or whose copy B ends where the
// file's end marker begins although the record has moved (a stale record:
// *displacement is then how far); 0 when not, -1 on a read error.
int parse_head(int fd, uint64_t h, uint64_t file_size, Head* out, int64_t* displacement) {
  *displacement = 0;
  uint8_t fixed[HEAD_FIXED];
  if (read_at(fd, fixed, HEAD_FIXED, h) != 0) return -1;
  if (std::memcmp(fixed, META_MAGIC, 8) != 0) return 0;
  const uint32_t head_size = get_le32(&fixed[8]);
  const uint32_t segments = get_le32(&fixed[44]);
  const uint64_t body_size = get_le64(&fixed[56]);
  if (get_le32(&fixed[12]) != RECOVERY_BLOCK_SIZE || segments != ceil_div(body_size, B) ||
      head_size != HEAD_FIXED + 4ull * segments + 4)
    return 0;
  // What the head describes must fit in the file: this bounds every buffer.
  if (head_size > file_size || body_size > file_size || get_le64(&fixed[16]) > file_size) return 0;
  std::vector<uint8_t> head(head_size);
  if (read_at(fd, head.data(), head_size, h) != 0) return -1;
  if (crc32_gzip_refl(0, head.data(), head_size - 4) != get_le32(&head[head_size - 4])) return 0;
  RecoveryGeometry geo{};
  const uint64_t covered = get_le64(&fixed[16]);
  const uint32_t percent = get_le32(&fixed[40]);
  if (percent > static_cast<uint32_t>(RECOVERY_MAX_PERCENT) ||
      recovery_plan(covered, static_cast<int>(percent), &geo) != 0)
    return 0;
  if (geo.data_blocks != get_le64(&fixed[24]) || geo.stripes != get_le32(&fixed[32]) ||
      geo.parity_blocks != get_le32(&fixed[36]))
    return 0;
  const uint64_t entry_count = get_le64(&fixed[48]);
  const uint64_t crc_bytes = (geo.data_blocks + geo.parity_blocks) * 4;
  if (body_size < crc_bytes || body_size - crc_bytes < entry_count) return 0;
  const Layout l = layout_of(geo, body_size);
  if (h != l.data_offset && h != l.copy_b_offset + body_size) {
    if (h + head_size + 2 != file_size) return 0;
    *displacement = static_cast<int64_t>(h - (l.copy_b_offset + body_size));
  }
  out->geo = geo;
  out->mtime = static_cast<int64_t>(get_le64(&fixed[64]));
  out->entry_count = entry_count;
  out->layout = l;
  out->segment_crcs.resize(segments);
  for (uint32_t s = 0; s < segments; ++s) out->segment_crcs[s] = get_le32(&head[HEAD_FIXED + 4 * s]);
  return 1;
}

// Finds the last head in the file that checks, scanning back from the end.
int find_head(int fd, uint64_t file_size, Head* out, int64_t* displacement) {
  const uint64_t piece = 1u << 20;
  std::vector<uint8_t> buf(piece + 8);
  uint64_t end = file_size;
  while (end >= 8) {
    const uint64_t start = end > piece ? end - piece : 0;
    const uint64_t length = std::min<uint64_t>(end - start + 7, file_size - start);
    if (read_at(fd, buf.data(), length, start) != 0) return -1;
    for (uint64_t i = length >= 8 ? length - 8 + 1 : 0; i-- > 0;) {
      if (buf[i] != 'K' || std::memcmp(&buf[i], META_MAGIC, 8) != 0) continue;
      const int rc = parse_head(fd, start + i, file_size, out, displacement);
      if (rc != 0) return rc;
    }
    if (start == 0) break;
    end = start;
  }
  return 0;
}

// Checks one stored block against its CRC, fixing a single flipped bit in
// place; 1 good (perhaps after a fix), 0 not.
int check_or_fix(uint8_t* block, uint64_t valid_bytes, uint32_t expected, int64_t* fixed_bit) {
  *fixed_bit = -1;
  const uint32_t actual = block_crc(block);
  if (actual == expected) return 1;
  const int64_t bit = recovery_locate_single_bit(actual, expected, valid_bytes);
  if (bit < 0) return 0;
  block[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  *fixed_bit = bit;
  return 1;
}

}  // namespace

int recovery_load(int fd, uint64_t file_size, RecoveryRecord* rec) {
  Head head;
  int64_t shift = 0;
  const int found = find_head(fd, file_size, &head, &shift);
  if (found <= 0) return found;
  // A record that has moved is read where it now lies.
  Layout l = head.layout;
  l.data_offset += shift;
  l.parity_offset += shift;
  l.copy_b_offset += shift;
  l.end_offset += shift;
  const uint64_t copy_a_body = l.data_offset + l.head_size;
  std::vector<uint8_t> body(l.segments * B, 0);
  std::vector<uint8_t> segment_known(l.segments, 0);
  int copies_whole = 3;
  uint8_t piece[B];
  for (uint64_t s = 0; s < l.segments; ++s) {
    const uint64_t length = std::min<uint64_t>(B, l.body_size - s * B);
    for (int copy = 0; copy < 2 && !segment_known[s]; ++copy) {
      std::memset(piece, 0, B);
      if (read_at(fd, piece, length, (copy == 0 ? copy_a_body : l.copy_b_offset) + s * B) != 0) return -1;
      int64_t bit = -1;
      if (check_or_fix(piece, length, head.segment_crcs[s], &bit)) {
        std::memcpy(&body[s * B], piece, length);
        segment_known[s] = 1;
        if (bit >= 0) copies_whole &= ~(1 << copy);
      } else {
        copies_whole &= ~(1 << copy);
      }
    }
    if (!segment_known[s]) copies_whole = 0;
  }
  // Each copy's head was not checked itself unless it was the one found.
  for (uint64_t h : {l.data_offset, l.copy_b_offset + l.body_size}) {
    Head other;
    int64_t other_shift = 0;
    if (parse_head(fd, h, file_size, &other, &other_shift) != 1) copies_whole &= ~(h == l.data_offset ? 1 : 2);
  }

  rec->geo = head.geo;
  rec->mtime = head.mtime;
  const uint64_t blocks = head.geo.data_blocks + head.geo.parity_blocks;
  rec->block_crcs.assign(blocks, 0);
  rec->crc_known.assign(blocks, 0);
  for (uint64_t b = 0; b < blocks; ++b) {
    if (!segment_known[b * 4 / B]) continue;
    rec->block_crcs[b] = get_le32(&body[b * 4]);
    rec->crc_known[b] = 1;
  }
  rec->entry_offsets.clear();
  rec->offsets_known = 1;
  for (uint64_t s = blocks * 4 / B; s < l.segments; ++s)
    if (!segment_known[s]) rec->offsets_known = 0;
  if (rec->offsets_known) {
    uint64_t pos = blocks * 4, value = 0;
    for (uint64_t e = 0; e < head.entry_count && rec->offsets_known; ++e) {
      uint64_t delta = 0;
      for (int shift = 0;; shift += 7) {
        if (pos >= l.body_size || shift > 63) {
          rec->offsets_known = 0;
          break;
        }
        const uint8_t byte = body[pos++];
        delta |= uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) break;
      }
      value += delta;
      if (value >= head.geo.covered_size) rec->offsets_known = 0;
      rec->entry_offsets.push_back(value);
    }
    if (!rec->offsets_known) rec->entry_offsets.clear();
  }
  rec->data_offset = l.data_offset;
  rec->parity_offset = l.parity_offset;
  rec->copy_b_offset = l.copy_b_offset;
  rec->end_offset = l.end_offset;
  rec->meta_size = l.meta_size;
  rec->copies_whole = copies_whole;
  rec->displacement = shift;
  return 1;
}

namespace {

// 1 when the record entry's header and the end marker are exactly as the
// record's own bytes imply.
int header_intact(int fd, uint64_t file_size, const RecoveryRecord* rec) {
  if (file_size != rec->end_offset + 2) return 0;
  uint8_t end[2];
  if (read_at(fd, end, 2, rec->end_offset) != 0 || end[0] != 0 || end[1] != 0) return 0;
  uint8_t h[RECORD_HEADER_SIZE];
  if (read_at(fd, h, RECORD_HEADER_SIZE, rec->geo.covered_size) != 0) return 0;
  if (crc32_compute(h, 76) != get_le32(&h[76])) return 0;
  const uint64_t size = rec->end_offset - rec->data_offset;
  return get_le16(h) == sizeof(RECOVERY_ENTRY_NAME) - 1 && get_le32(&h[2]) == ENTRY_FLAG_PASSTHROUGH &&
         get_le64(&h[6]) == size && get_le64(&h[14]) == size && get_le64(&h[22]) == size &&
         get_le32(&h[62]) == RECOVERY_ENTRY_MODE &&
         static_cast<int64_t>(get_le64(&h[66])) == rec->mtime &&
         std::memcmp(&h[ENTRY_HEADER_SIZE], RECOVERY_ENTRY_NAME, sizeof(RECOVERY_ENTRY_NAME) - 1) == 0;
}

}  // namespace

int recovery_check(int fd, uint64_t file_size, const RecoveryRecord* rec, int threads,
                   RecoveryDamage* damage) {
  const uint64_t n = rec->geo.data_blocks, total = n + rec->geo.parity_blocks;
  threads = std::max(1, std::min<int>(online_threads(threads), static_cast<int>(ceil_div(total, 256))));
  std::vector<std::vector<uint64_t>> bad(threads), fixes(threads);
  std::atomic<int> failed{0};
  std::atomic<int> saved_errno{0};
  run_threads(threads, [&](int t) {
    const uint64_t first = total * t / threads, last = total * (t + 1) / threads;
    std::vector<uint8_t> buf(READ_PIECE / 4);
    for (uint64_t b = first; b < last && failed.load() == 0;) {
      // A run of blocks contiguous in the file: data blocks, or parity blocks.
      const uint64_t run_end = std::min<uint64_t>({last, b + buf.size() / B, b < n ? n : total});
      uint64_t offset, length;
      recovery_block_span(rec, b, &offset, &length);
      const uint64_t bytes = (run_end - b - 1) * B + [&] {
        uint64_t o, len;
        recovery_block_span(rec, run_end - 1, &o, &len);
        return len;
      }();
      if (read_at(fd, buf.data(), bytes, offset) != 0) {
        saved_errno.store(errno);
        failed.store(1);
        return;
      }
      std::memset(buf.data() + bytes, 0, (run_end - b) * B - bytes);
      // Blocks that could not be read are lost, even where their zeros
      // happen to match the CRC: -R must write them anew.
      const std::vector<std::pair<uint64_t, uint64_t>> unreadable = media_unreadable(fd);
      for (uint64_t i = b; i < run_end; ++i) {
        uint8_t* block = buf.data() + (i - b) * B;
        recovery_block_span(rec, i, &offset, &length);
        const bool lost = std::any_of(unreadable.begin(), unreadable.end(), [&](const auto& r) {
          return r.first < offset + length && offset < r.second;
        });
        if (!rec->crc_known[i] || lost) {
          bad[t].push_back(i);
          continue;
        }
        const uint32_t actual = block_crc(block);
        if (actual == rec->block_crcs[i] && offset + length <= file_size) continue;
        bad[t].push_back(i);
        const int64_t bit = offset + length <= file_size ? recovery_locate_single_bit(actual, rec->block_crcs[i], length) : -1;
        if (bit >= 0) fixes[t].push_back(i * BLOCK_BITS + static_cast<uint64_t>(bit));
      }
      b = run_end;
    }
  });
  if (failed.load() != 0) {
    errno = saved_errno.load();
    return -1;
  }
  damage->bad_blocks.clear();
  damage->bit_fixes.clear();
  for (int t = 0; t < threads; ++t) {
    damage->bad_blocks.insert(damage->bad_blocks.end(), bad[t].begin(), bad[t].end());
    damage->bit_fixes.insert(damage->bit_fixes.end(), fixes[t].begin(), fixes[t].end());
  }
  // Lost blocks per stripe: those no single bit flip explains.
  std::vector<uint32_t> lost(rec->geo.stripes, 0);
  size_t f = 0;
  for (uint64_t b : damage->bad_blocks) {
    while (f < damage->bit_fixes.size() && damage->bit_fixes[f] / BLOCK_BITS < b) ++f;
    if (f < damage->bit_fixes.size() && damage->bit_fixes[f] / BLOCK_BITS == b) continue;
    ++lost[b < n ? b % rec->geo.stripes : (b - n) % rec->geo.stripes];
  }
  damage->unrepairable_stripes = 0;
  for (uint32_t s = 0; s < rec->geo.stripes; ++s)
    if (lost[s] > recovery_stripe_parity(&rec->geo, s)) ++damage->unrepairable_stripes;
  damage->header_damaged = header_intact(fd, file_size, rec) ? 0 : 1;
  return 0;
}

namespace {

// Copies [0, length) of in to out: in the kernel where it can, else through
// a buffer.  0, or -1 with errno set.
int copy_prefix(int in, int out, uint64_t length) {
  uint64_t done = 0;
  while (done < length) {
    loff_t from = static_cast<loff_t>(done), to = static_cast<loff_t>(done);
    const ssize_t n = copy_file_range(in, &from, out, &to, std::min<uint64_t>(length - done, 1u << 30), 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Unreadable blocks are read around by the media layer, which the
    // kernel's copy does not know.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && !media_error(errno))
      return -1;
    std::vector<uint8_t> buf(READ_PIECE);
    while (done < length) {
      const uint64_t piece = std::min<uint64_t>(buf.size(), length - done);
      if (read_at(in, buf.data(), piece, done) != 0 || write_at(out, buf.data(), piece, done) != 0) return -1;
      done += piece;
    }
  }
  return 0;
}

}  // namespace

int recovery_repair(int in_fd, uint64_t file_size, const RecoveryRecord* rec,
                    const RecoveryDamage* damage, int out_fd, int threads, RecoveryRepair* result) {
  if (rec->displacement != 0) {  // a stale record describes other bytes
    errno = EINVAL;
    return -1;
  }
  const RecoveryGeometry& geo = rec->geo;
  const uint64_t n = geo.data_blocks, S = geo.stripes;
  const uint64_t expected_size = rec->end_offset + 2;
  result->rebuilt_blocks = 0;
  result->still_bad.clear();
  if (copy_prefix(in_fd, out_fd, std::min(file_size, rec->end_offset)) != 0) return -1;
  if (ftruncate(out_fd, static_cast<off_t>(rec->end_offset)) != 0) return -1;

  // Single flipped bits first: the blocks they fix then serve as survivors.
  std::vector<uint8_t> lost_flag;
  std::vector<std::vector<uint64_t>> stripe_lost(S);
  std::vector<uint64_t> fixed_blocks;
  uint8_t block[B];
  for (uint64_t fix : damage->bit_fixes) {
    const uint64_t b = fix / BLOCK_BITS, bit = fix % BLOCK_BITS;
    uint64_t offset, length;
    recovery_block_span(rec, b, &offset, &length);
    if (read_at(out_fd, block, length, offset) != 0) return -1;
    block[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (write_at(out_fd, block, length, offset) != 0) return -1;
    fixed_blocks.push_back(b);
    ++result->rebuilt_blocks;
  }
  std::sort(fixed_blocks.begin(), fixed_blocks.end());
  for (uint64_t b : damage->bad_blocks) {
    if (std::binary_search(fixed_blocks.begin(), fixed_blocks.end(), b)) continue;
    stripe_lost[b < n ? b % S : (b - n) % S].push_back(b);
  }

  // Stripes within reach, rebuilt in parallel: each reads its data blocks
  // and as many parity blocks as it lost data blocks, solves for the lost
  // blocks alone and writes only those.
  std::vector<uint32_t> todo;
  for (uint32_t s = 0; s < S; ++s)
    if (!stripe_lost[s].empty()) todo.push_back(s);
  std::vector<uint8_t> stripe_done(S, 0);
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0}, saved_errno{0};
  std::atomic<uint64_t> rebuilt{0};
  run_threads(std::min<int>(online_threads(threads), static_cast<int>(std::max<size_t>(1, todo.size()))), [&](int) {
    for (size_t i; (i = next.fetch_add(1)) < todo.size() && failed.load() == 0;) {
      const uint32_t s = todo[i];
      const int k = static_cast<int>(recovery_stripe_data(&geo, s));
      const int p = static_cast<int>(recovery_stripe_parity(&geo, s));
      const std::vector<uint64_t>& lost = stripe_lost[s];
      if (lost.size() > static_cast<size_t>(p)) continue;
      std::vector<uint8_t> state(k + p, RECOVERY_BLOCK_GOOD);
      int lost_data = 0;
      for (uint64_t b : lost) {
        state[recovery_block_position(&geo, b)] = RECOVERY_BLOCK_LOST;
        if (b < n) ++lost_data;
      }
      // The data survivors and the first lost_data good parity blocks are read.
      std::vector<uint8_t> store(static_cast<size_t>(k + p) * B, 0);
      int parity_wanted = lost_data;
      for (int pos = 0; pos < k + p; ++pos) {
        if (state[pos] != RECOVERY_BLOCK_GOOD) continue;
        if (pos >= k && parity_wanted-- <= 0) {
          state[pos] = RECOVERY_BLOCK_UNUSED;
          continue;
        }
        if (recovery_read_block(out_fd, rec, recovery_stripe_block(&geo, s, pos),
                                store.data() + static_cast<size_t>(pos) * B) != 1) {
          saved_errno.store(errno);
          failed.store(1);
          return;
        }
      }
      if (recovery_solve_stripe(&geo, s, store.data(), state.data()) != 1) continue;
      // Only blocks that come out as the record says are written.
      bool all = true;
      for (uint64_t b : lost) {
        const uint8_t* block = store.data() + static_cast<size_t>(recovery_block_position(&geo, b)) * B;
        if (rec->crc_known[b] && block_crc(block) != rec->block_crcs[b]) {
          all = false;
          continue;
        }
        uint64_t offset, length;
        recovery_block_span(rec, b, &offset, &length);
        if (write_at(out_fd, block, length, offset) != 0) {
          saved_errno.store(errno);
          failed.store(1);
          return;
        }
        rebuilt.fetch_add(1);
      }
      if (all) stripe_done[s] = 1;
    }
  });
  if (failed.load() != 0) {
    errno = saved_errno.load();
    return -1;
  }
  result->rebuilt_blocks += rebuilt.load();

  bool data_whole = true;
  std::vector<uint64_t> still;
  for (uint32_t s = 0; s < S; ++s) {
    if (stripe_lost[s].empty() || stripe_done[s]) continue;
    for (uint64_t b : stripe_lost[s]) {
      still.push_back(b);
      if (b < n) data_whole = false;
    }
  }
  std::sort(still.begin(), still.end());
  for (uint64_t b : still) {
    uint64_t offset, length;
    recovery_block_span(rec, b, &offset, &length);
    if (!result->still_bad.empty() && result->still_bad.back().second == offset)
      result->still_bad.back().second = offset + length;
    else
      result->still_bad.emplace_back(offset, offset + length);
  }

  // The record itself: written anew from the whole covered bytes, with the
  // offsets and mtime of the chain those bytes hold (what kesto -P writes,
  // and the same bytes an intact record holds), else its metadata and
  // header mended.  The record's own offset list is used only when the chain
  // cannot be walked; a list that differs from the chain is damage.
  std::vector<uint64_t> offsets = rec->entry_offsets;
  int64_t record_at = -1, walk_mtime = rec->mtime;
  bool walked = false;
  if (data_whole) {
    std::vector<uint64_t> chain;
    int64_t newest = 0;
    if (recovery_walk_chain(out_fd, rec->end_offset, &chain, &record_at, &newest) < 0) return -1;
    walked = record_at == static_cast<int64_t>(geo.covered_size);
    if (!walked && !chain.empty()) {
      // The record's own header may be what broke the walk: the chain then
      // holds every entry when its last one ends where the record begins.
      uint8_t h[ENTRY_HEADER_SIZE];
      if (read_at(out_fd, h, sizeof h, chain.back()) != 0) return -1;
      walked = crc32_compute(h, 76) == get_le32(&h[76]) &&
               chain.back() + ENTRY_HEADER_SIZE + get_le16(h) + get_le64(&h[14]) == geo.covered_size;
    }
    if (walked) {
      offsets = std::move(chain);
      walk_mtime = newest;
    } else if (!rec->offsets_known) {
      offsets.clear();
    }
  }
  if (data_whole && (rec->offsets_known || walked)) {
    // When every damaged block came back as the record says and the rest of
    // the record is as written, the record already holds the bytes that
    // writing it anew would give: only the zeros before its parity are not
    // covered by a CRC.
    bool padding_zero = true;
    if (still.empty() && !damage->bad_blocks.empty()) {
      const uint64_t from = rec->data_offset + rec->meta_size;
      std::vector<uint8_t> padding(rec->parity_offset > from ? rec->parity_offset - from : 0);
      if (read_at(out_fd, padding.data(), padding.size(), from) != 0) return -1;
      padding_zero = std::all_of(padding.begin(), padding.end(), [](uint8_t c) { return c == 0; });
    }
    if (damage->header_damaged || rec->copies_whole != 3 || !still.empty() || !padding_zero ||
        file_size != expected_size || !rec->offsets_known || offsets != rec->entry_offsets ||
        walk_mtime != rec->mtime) {
      if (recovery_write(out_fd, geo.covered_size, offsets, static_cast<int>(geo.percent), walk_mtime, threads) != 0)
        return -1;
    }
    return 0;
  }
  if (rec->offsets_known && std::all_of(rec->crc_known.begin(), rec->crc_known.end(), [](uint8_t k) { return k != 0; })) {
    const std::vector<uint8_t> body = make_body(rec->block_crcs, rec->entry_offsets);
    const std::vector<uint8_t> head = make_head(geo, rec->mtime, rec->entry_offsets.size(), body);
    if (write_at(out_fd, head.data(), head.size(), rec->data_offset) != 0 ||
        write_at(out_fd, body.data(), body.size(), rec->data_offset + head.size()) != 0 ||
        write_at(out_fd, body.data(), body.size(), rec->copy_b_offset) != 0 ||
        write_at(out_fd, head.data(), head.size(), rec->copy_b_offset + body.size()) != 0)
      return -1;
  }
  if (damage->header_damaged) {
    const uint64_t size = rec->end_offset - rec->data_offset;
    std::vector<uint8_t> data(size);
    if (read_at(out_fd, data.data(), size, rec->data_offset) != 0) return -1;
    const std::vector<uint8_t> header = make_entry_header(size, rec->mtime, data.data());
    if (header.size() != RECORD_HEADER_SIZE || write_at(out_fd, header.data(), header.size(), geo.covered_size) != 0)
      return -1;
  }
  return 0;
}

int recovery_append(FILE* out, int percent, int threads) {
  if (std::fflush(out) != 0) return -1;
  const off_t covered = ftello(out);
  if (covered < 0) return -1;
  std::vector<uint64_t> offsets;
  int64_t record_at = -1, mtime = 0;
  if (recovery_walk_chain(fileno(out), static_cast<uint64_t>(covered), &offsets, &record_at, &mtime) < 0)
    return -1;
  if (record_at >= 0) {
    errno = EINVAL;
    return -1;
  }
  if (recovery_write(fileno(out), static_cast<uint64_t>(covered), offsets, percent, mtime, threads) != 0)
    return -1;
  return fseeko(out, 0, SEEK_END);
}

int recovery_walk_chain(int fd, uint64_t file_size, std::vector<uint64_t>* offsets,
                        int64_t* record_offset, int64_t* newest_mtime) {
  offsets->clear();
  *record_offset = -1;
  *newest_mtime = 0;
  int64_t newest = 0;  // of the entries before the last
  uint64_t pos = ARCHIVE_HEADER_SIZE;
  uint8_t h[ENTRY_HEADER_SIZE + sizeof(RECOVERY_ENTRY_NAME)];
  while (pos + 2 <= file_size) {
    if (read_at(fd, h, sizeof h, pos) != 0) return -1;
    const uint16_t name_len = get_le16(h);
    if (name_len == 0) return pos + 2 == file_size ? 1 : 0;
    if (pos + ENTRY_HEADER_SIZE > file_size || crc32_compute(h, 76) != get_le32(&h[76])) return 0;
    const uint64_t next = pos + ENTRY_HEADER_SIZE + name_len + get_le64(&h[14]);
    if (next < pos || next > file_size) return 0;
    if (*record_offset >= 0) {  // a record that is not the last entry is no record
      offsets->push_back(static_cast<uint64_t>(*record_offset));
      *record_offset = -1;
      *newest_mtime = newest;
    }
    const int64_t mtime = static_cast<int64_t>(get_le64(&h[66]));
    const bool record = name_len == sizeof(RECOVERY_ENTRY_NAME) - 1 &&
                        std::memcmp(&h[ENTRY_HEADER_SIZE], RECOVERY_ENTRY_NAME, name_len) == 0 &&
                        get_le32(&h[62]) == RECOVERY_ENTRY_MODE && (get_le32(&h[2]) & ENTRY_FLAG_PASSTHROUGH) != 0;
    newest = std::max(newest, mtime);
    if (record) {
      *record_offset = static_cast<int64_t>(pos);
    } else {
      offsets->push_back(pos);
      *newest_mtime = newest;
    }
    pos = next;
  }
  return 0;
}

namespace {

// The covered blocks that damage shows lost and that hold unproved bytes.
uint64_t unproved_damage(const RecoveryRecord* rec, const RecoveryDamage* damage,
                         const RecoveryRewrite* rewrite) {
  uint64_t count = 0;
  for (uint64_t b : damage->bad_blocks) {
    if (b >= rec->geo.data_blocks || !rec->crc_known[b]) continue;  // not known to be damaged
    uint64_t offset, length;
    recovery_block_span(rec, b, &offset, &length);
    if (rewrite->unproved(offset, offset + length)) ++count;
  }
  return count;
}

}  // namespace

int recovery_renew_if_stale(FILE* out, const RecoveryRewrite* rewrite, int threads,
                            uint64_t* damaged_blocks) {
  *damaged_blocks = 0;
  if (std::fflush(out) != 0) return -1;
  const off_t end = ftello(out);
  if (end < 0) return -1;
  const int fd = fileno(out);
  const uint64_t size = static_cast<uint64_t>(end);
  std::vector<uint64_t> offsets;
  int64_t record_at = -1, mtime = 0;
  if (recovery_walk_chain(fd, size, &offsets, &record_at, &mtime) < 0) return -1;
  if (record_at < 0) return 0;
  // The end marker is not written yet; it reads as the zeros it will be.
  RecoveryRecord rec;
  const int found = recovery_load(fd, size + 2, &rec);
  if (found < 0) return -1;
  int percent = RECOVERY_DEFAULT_PERCENT;
  if (found == 1) {
    percent = static_cast<int>(rec.geo.percent);
    if (rec.displacement == 0 && rec.geo.covered_size == static_cast<uint64_t>(record_at) &&
        rec.offsets_known && rec.entry_offsets == offsets) {
      RecoveryDamage damage;
      if (recovery_check(fd, size + 2, &rec, threads, &damage) != 0) return -1;
      if (damage.bad_blocks.empty() && rec.copies_whole == 3 && rec.mtime == mtime) return 0;
      // The covered bytes are the input's: a block that does not match in
      // bytes copied unproved is damage, which the record can still rebuild.
      if (!rewrite->moved && (*damaged_blocks = unproved_damage(&rec, &damage, rewrite)) != 0) return 1;
    }
  }
  if (rewrite->moved) {
    // The new bytes say nothing of the old damage: the input's own record
    // does, when it still describes the input.
    RecoveryRecord old;
    std::vector<uint64_t> in_offsets;
    int64_t in_record_at = -1, in_mtime = 0;
    if (recovery_walk_chain(rewrite->in_fd, rewrite->in_size, &in_offsets, &in_record_at, &in_mtime) < 0) return -1;
    const int in_found = in_record_at < 0 ? 0 : recovery_load(rewrite->in_fd, rewrite->in_size, &old);
    if (in_found < 0) return -1;
    if (in_found == 1 && old.displacement == 0 && old.geo.covered_size == static_cast<uint64_t>(in_record_at)) {
      RecoveryDamage damage;
      if (recovery_check(rewrite->in_fd, rewrite->in_size, &old, threads, &damage) != 0) return -1;
      if ((*damaged_blocks = unproved_damage(&old, &damage, rewrite)) != 0) return 2;
    }
  }
  if (recovery_write(fd, static_cast<uint64_t>(record_at), offsets, percent, mtime, threads) != 0) return -1;
  return fseeko(out, 0, SEEK_END);
}
