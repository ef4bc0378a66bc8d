// Where the time of one cold read of a mounted solid archive goes: the mount
// decodes the whole block that holds the bytes asked for, so one block's
// decode is the floor of a cold read.  For several of the largest entries
// of an archive (its blocks), with their pages dropped from the page cache
// before each, this prints the median seconds of every stage taken alone
// (the cold pread of the stored bytes, the BCH strip, the CRC-16 of the
// blob, the lzip decode into one buffer, the SHA-256 of the data), then, with
// the stored bytes in the page cache, the whole decode of the block in turn
// on one thread (the streaming entry decoder hashing as it goes) against
// the mount's own (mount_decode_entry: the hash on a second thread).
//
//   mount_block_bench ARCHIVE [BLOCKS]
#include <fcntl.h>
#include <cstdint>
#include <lzlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/checksum.h"
#include "archive/entry_stream.h"
#include "archive/format.h"
#include "archive/scan.h"
#include "bch/decoder.h"
#include "bch/registry.h"
#include "mount/decode.h"
#include "timing.h"

namespace {

struct Block {
  EntryInfo info;
  uint64_t stored_offset;
};

bool pread_all(int fd, uint8_t* buf, uint64_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t got = pread(fd, buf, size, static_cast<off_t>(offset));
    if (got <= 0) return false;
    buf += got;
    size -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// The blob decompressed straight into out (data_size bytes); false on any
// failure.
bool lzip_into(const std::vector<uint8_t>& blob, std::vector<uint8_t>* out) {
  LZ_Decoder* d = LZ_decompress_open();
  if (d == nullptr) return false;
  uint64_t pos = 0, produced = 0;
  bool ok = true;
  while (ok && LZ_decompress_finished(d) != 1) {
    if (pos < blob.size()) {
      const int room = LZ_decompress_write_size(d);
      if (room > 0) {
        const int n = LZ_decompress_write(d, blob.data() + pos,
                                          static_cast<int>(std::min<uint64_t>(room, blob.size() - pos)));
        if (n < 0) ok = false;
        pos += static_cast<uint64_t>(std::max(n, 0));
      }
      if (pos == blob.size()) LZ_decompress_finish(d);
    }
    const uint64_t room = out->size() - produced;
    const int want = static_cast<int>(std::min<uint64_t>(room + 1, 1u << 20));
    const int got = LZ_decompress_read(d, out->data() + produced, std::min<int>(want, static_cast<int>(room)));
    if (got < 0) ok = false;
    produced += static_cast<uint64_t>(std::max(got, 0));
    if (got == 0 && pos == blob.size() && room == 0 && LZ_decompress_finished(d) != 1) ok = false;
  }
  LZ_decompress_close(d);
  return ok && produced == out->size();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mount_block_bench ARCHIVE [BLOCKS]\n");
    return 1;
  }
  const int want = argc > 2 ? std::atoi(argv[2]) : 7;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
  int version = 0;
  uint32_t info_word = 0;
  int64_t length = 0, end = 0;
  ArchiveIndex index{};
  if (scan_archive(argv[1], &version, &info_word, &length, &index, &end) != 0) return 2;
  FILE* f = std::fopen(argv[1], "rb");
  const int fd = open(argv[1], O_RDONLY);
  if (f == nullptr || fd < 0) return 2;
  std::vector<Block> blocks;
  uint64_t largest = 0;
  for (uint64_t i = 0; i < index.count; ++i) {
    Block b{};
    if (fseeko(f, index.entries[i].offset, SEEK_SET) != 0 || read_entry_header(f, &b.info) != 0) return 2;
    b.stored_offset = static_cast<uint64_t>(index.entries[i].offset) + ENTRY_HEADER_SIZE + std::strlen(b.info.name);
    if ((b.info.flags & ENTRY_FLAG_ECC) == 0 || compression_level(b.info.flags) == 0) continue;
    largest = std::max(largest, b.info.data_size);
    blocks.push_back(b);
  }
  std::erase_if(blocks, [&](Block& b) {
    if (b.info.data_size == largest) return false;
    std::free(b.info.name);
    return true;
  });
  if (blocks.empty()) {
    std::fprintf(stderr, "mount_block_bench: no compressed, protected entry\n");
    return 2;
  }
  std::vector<double> io, bch, crc, lz, sha, whole, beside, lz_alone;
  const size_t step = std::max<size_t>(1, blocks.size() / static_cast<size_t>(std::max(want, 1)));
  for (size_t at = step / 2; at < blocks.size() && io.size() < static_cast<size_t>(want); at += step) {
    const Block& b = blocks[at];
    const EntryInfo& info = b.info;
    const BchPoly* poly = bch_poly_by_id(entry_poly_id(info.flags));
    std::vector<uint8_t> stored(info.stored_size), blob(info.blob_size), data(info.data_size);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    auto t = bench::Clock::now();
    if (!pread_all(fd, stored.data(), stored.size(), b.stored_offset)) return 2;
    io.push_back(bench::seconds_since(t));
    t = bench::Clock::now();
    int32_t corrected = 0;
    if (bch_decode_blob(stored.data(), stored.size(), blob.size(), poly, blob.data(), &corrected) != 0) return 3;
    bch.push_back(bench::seconds_since(t));
    t = bench::Clock::now();
    const uint16_t c = crc16_compute(blob.data(), blob.size());
    crc.push_back(bench::seconds_since(t));
    if (c != info.crc16) return 3;
    t = bench::Clock::now();
    if (!lzip_into(blob, &data)) return 3;
    lz.push_back(bench::seconds_since(t));
    t = bench::Clock::now();
    uint8_t digest[32];
    sha256_buffer(data.data(), data.size(), digest);
    sha.push_back(bench::seconds_since(t));
    if (std::memcmp(digest, info.sha256, 32) != 0) return 3;
    MountEntry e{};
    e.name = info.name;
    e.stored_offset = b.stored_offset;
    e.stored_size = info.stored_size;
    e.blob_size = info.blob_size;
    e.data_size = info.data_size;
    e.flags = info.flags;
    e.crc16 = info.crc16;
    std::memcpy(e.sha256, info.sha256, 32);
    for (int rep = 0; rep < reps; ++rep) {
      // One thread: 1 MiB of stored bytes at a time into the decoder, which
      // hashes the data as it comes.
      std::vector<uint8_t> out;
      out.reserve(info.data_size);
      t = bench::Clock::now();
      {
        EntryDecoderOwner decoder(entry_decoder_open(&info, [&](const uint8_t* bytes, size_t size) {
          out.insert(out.end(), bytes, bytes + size);
          return 0;
        }));
        for (uint64_t pos = 0; pos < stored.size(); pos += 1u << 20) {
          const uint64_t n = std::min<uint64_t>(1u << 20, stored.size() - pos);
          if (!pread_all(fd, stored.data(), n, b.stored_offset + pos)) return 2;
          entry_decoder_write(decoder.get(), stored.data(), n);
        }
        EntryDecodeResult r{};
        if (entry_decoder_finish(decoder.get(), &r) != 0 || r.outcome != ENTRY_DECODE_INTACT) return 3;
      }
      whole.push_back(bench::seconds_since(t));
      out = {};
      t = bench::Clock::now();
      if (!mount_decode_entry(fd, e, &out)) return 3;
      beside.push_back(bench::seconds_since(t));
      t = bench::Clock::now();
      if (!lzip_into(blob, &data)) return 3;
      lz_alone.push_back(bench::seconds_since(t));
    }
  }
  std::printf("%zu blocks of %llu bytes (stored %llu), median seconds:\n", io.size(),
              static_cast<unsigned long long>(largest),
              static_cast<unsigned long long>(blocks[0].info.stored_size));
  std::printf("  cold pread of the stored bytes  %.4f\n", median(io));
  std::printf("  BCH strip                       %.4f\n", median(bch));
  std::printf("  CRC-16 of the blob              %.4f\n", median(crc));
  std::printf("  lzip decode into one buffer     %.4f\n", median(lz));
  std::printf("  SHA-256 of the data             %.4f\n", median(sha));
  std::printf("  stages in turn (sum)            %.4f\n",
              median(io) + median(bch) + median(crc) + median(lz) + median(sha));
  std::printf("whole block, stored bytes in the page cache, median seconds:\n");
  std::printf("  one thread, hashing inline      %.4f\n", median(whole));
  std::printf("  mount_decode_entry              %.4f\n", median(beside));
  std::printf("  the lzip decode alone           %.4f\n", median(lz_alone));
  for (Block& b : blocks) std::free(b.info.name);
  free_archive_index(&index);
  std::fclose(f);
  close(fd);
  return 0;
}
