// The rebuilding decode of a cached entry: the stored bytes are read through
// the record's reader in pieces of 1 MiB and streamed through the entry
// decoder, which proves the data (CRC-16, length, SHA-256) as on any read.
#include "mount/rebuilt.h"

#include <algorithm>

#include "archive/entry_stream.h"
#include "archive/format.h"
#include "archive/rebuild.h"
#include "common/display.h"
#include "mount/log.h"

bool mount_load_rebuilt(int fd, const MountEntry& e, MountBytes* out) {
  out->clear();
  RebuildReader* reader = rebuild_shared(fd);
  if (reader == nullptr) return false;
  EntryInfo info;
  tree_entry_info(e, &info);
  auto sink = [&](const uint8_t* bytes, size_t size) -> int {
    if (size > e.data_size - out->size()) return EFBIG;
    out->insert(out->end(), bytes, bytes + size);
    return 0;
  };
  EntryDecoderOwner decoder(entry_decoder_open(&info, sink));
  MountBytes piece(std::min<uint64_t>(e.stored_size, 1u << 20));
  uint64_t rebuilt = 0;
  bool fed = true;
  for (uint64_t pos = 0; pos < e.stored_size && fed;) {
    const uint64_t n = std::min<uint64_t>(piece.size(), e.stored_size - pos);
    uint64_t blocks = 0;
    fed = rebuild_read(reader, piece.data(), n, e.stored_offset + pos, &blocks) == 0 &&
          entry_decoder_write(decoder.get(), piece.data(), n) == 0;
    rebuilt += blocks;
    pos += n;
  }
  EntryDecodeResult result{};
  if (!fed || rebuilt == 0 || entry_decoder_finish(decoder.get(), &result) != 0 ||
      result.outcome != ENTRY_DECODE_INTACT) {
    out->clear();
    return false;
  }
  log_line("%s: rebuilt from the record in memory", display_name(e.name.c_str()).c_str());
  return true;
}
