// The recovery record: Reed-Solomon erasure parity over the archive's bytes,
// stored as the archive's last entry (passthrough, so the heal tool copies it
// as read), with per-block CRCs to find damaged blocks and the offset of every
// entry header.  Layout and arithmetic: docs/recovery.md.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "archive/format.h"

// The record entry's name.  Its first component is ".", which the name rules
// accept but which the create mode never writes (it drops "." components), so
// no stored file can carry this name by accident.
constexpr const char RECOVERY_ENTRY_NAME[] = "./kesto-recovery-record";
// The record entry's mode: every file-type bit set, which is no file type
// that stat can give, and no permission bits.
constexpr uint32_t RECOVERY_ENTRY_MODE = 0170000u;
// Default parity, in percent of the covered bytes (-r), and the largest.
constexpr int RECOVERY_DEFAULT_PERCENT = 5;
constexpr int RECOVERY_MAX_PERCENT = 100;
// Size of one data or parity block, and of one checksummed metadata segment.
constexpr uint32_t RECOVERY_BLOCK_SIZE = 4096;

// 1 when the entry is the recovery record: its name is RECOVERY_ENTRY_NAME,
// its mode is RECOVERY_ENTRY_MODE and it is flagged passthrough; else 0 (also
// for a null info or a null name).
int recovery_entry_is_record(const EntryInfo* info);

// Bytes of the record's data that recovery_entry_resembles_record looks at.
constexpr size_t RECOVERY_HEAD_MAGIC_SIZE = 8;

// 1 when an entry that is not the record (recovery_entry_is_record gives 0)
// is recognisably the record with a damaged header: it is flagged
// passthrough, its name or its mode is the record's, and its data begins
// with the magic of the record's metadata (`head`: its first head_size
// bytes).  Readers treat it as the damaged record, never as a file.  Else 0.
int recovery_entry_resembles_record(const EntryInfo* info, const uint8_t* head, size_t head_size);

// How the covered bytes are cut into stripes.  Data block b belongs to stripe
// b % stripes as its (b / stripes)-th block; parity block j of stripe s is
// parity block j * stripes + s of the record.
struct RecoveryGeometry {
  uint64_t covered_size;   // bytes [0, covered_size) are covered: the record entry's header offset
  uint64_t data_blocks;    // ceil(covered_size / 4096)
  uint32_t stripes;
  uint32_t parity_blocks;  // in all stripes together
  uint32_t percent;
};

// The geometry for covered_size bytes at percent (1..100); 0, or -1 when
// covered_size is 0 or percent is out of range.
int recovery_plan(uint64_t covered_size, int percent, RecoveryGeometry* geo);
// Data and parity block counts of one stripe.
uint32_t recovery_stripe_data(const RecoveryGeometry* geo, uint32_t stripe);
uint32_t recovery_stripe_parity(const RecoveryGeometry* geo, uint32_t stripe);
// Stripe position pos (0 .. k-1 its data blocks, k .. k+p-1 its parity
// blocks) of stripe `stripe` as a block number: data blocks 0 .. n-1, then
// parity blocks n + j.
uint64_t recovery_stripe_block(const RecoveryGeometry* geo, uint32_t stripe, uint32_t pos);
// The stripe of block `block` (numbered as above), and its position there.
uint32_t recovery_block_stripe(const RecoveryGeometry* geo, uint64_t block);
uint32_t recovery_block_position(const RecoveryGeometry* geo, uint64_t block);

// What a stripe solver is told of each block of a stripe.
enum RecoveryBlockState : uint8_t {
  RECOVERY_BLOCK_UNUSED = 0,  // a parity block that is neither read nor wanted
  RECOVERY_BLOCK_GOOD = 1,    // holds its stored bytes
  RECOVERY_BLOCK_LOST = 2,    // to be rebuilt
};
// Rebuilds the LOST blocks of a stripe in place.  store holds the stripe's
// k + p blocks of 4 KiB in stripe order (k and p as recovery_stripe_data and
// recovery_stripe_parity give them), state one RecoveryBlockState per block;
// every data block is GOOD or LOST.  The L lost data blocks are solved from
// the good data and the first L good parity blocks alone (an L x L system),
// then the lost parity blocks are encoded from the data.  1 done; 0 when
// fewer parity blocks are good than data blocks are lost (store unchanged).
int recovery_solve_stripe(const RecoveryGeometry* geo, uint32_t stripe, uint8_t* store,
                          const uint8_t* state);

// The bit (byte * 8 + bit) whose single flip turns a 4 KiB block with CRC
// `expected` into one with CRC `actual`, when it lies within the block's
// first valid_bytes bytes; -1 when no single flip there explains them.
int64_t recovery_locate_single_bit(uint32_t actual, uint32_t expected, uint64_t valid_bytes);

// A record as read back from an archive.
struct RecoveryRecord {
  RecoveryGeometry geo;
  int64_t mtime;                      // the record entry's mtime
  std::vector<uint32_t> block_crcs;   // data blocks, then parity blocks
  std::vector<uint8_t> crc_known;     // per block: 0 when its metadata segment is lost in both copies
  std::vector<uint64_t> entry_offsets;  // every entry header before the record; empty when lost
  int offsets_known;                  // 1 when the offset list came back whole
  // Where the pieces lie in the file.
  uint64_t data_offset;     // the record entry's data (copy A's head)
  uint64_t parity_offset;   // 4096-aligned
  uint64_t copy_b_offset;   // copy B's body
  uint64_t end_offset;      // the end marker that follows the record
  uint64_t meta_size;       // one copy: head plus body
  int copies_whole;         // bit 0: copy A came back without a fault, bit 1: copy B
  int64_t displacement;     // 0; else the record has moved this far since it was made (it is
                            // stale: found only as the last thing before the end marker)
};

// Where block `block` (data blocks 0 .. n-1, then parity blocks n + j) of a
// loaded record lies in the file, and how many of its bytes are stored (the
// last data block may be short; the rest of its 4 KiB reads as zero).
void recovery_block_span(const RecoveryRecord* rec, uint64_t block, uint64_t* offset, uint64_t* length);

// Reads length bytes at offset through the media layer (archive/media.h);
// bytes past the end of the file read as zero.  1 read; 0 the medium refused
// them (errno set: a media error); -1 another failure (errno set).
int recovery_read_bytes(int fd, uint8_t* buffer, uint64_t length, uint64_t offset);
// Reads block `block` of rec into 4 KiB, zero-padded as recovery_block_span
// says; results as recovery_read_bytes.
int recovery_read_block(int fd, const RecoveryRecord* rec, uint64_t block, uint8_t* out);

// Finds the record from the end of the file by its metadata magic and CRCs,
// without the chain of entry headers.  1 found (*rec set; single bit errors in
// the metadata are corrected, a segment lost in one copy is taken from the
// other); 0 no record; -1 a read failed (errno set).
int recovery_load(int fd, uint64_t file_size, RecoveryRecord* rec);

// Writes the record for the bytes [0, covered_size) of fd after them: the
// record entry at covered_size, and truncates fd right after it, where the
// caller writes the end marker.  fd must be open for reading and writing.
// threads 0 uses the online CPUs.  The bytes depend only on the covered
// bytes, the offsets, percent and mtime.  0, or -1 with errno set (nothing is
// promised about fd past covered_size).
int recovery_write(int fd, uint64_t covered_size, const std::vector<uint64_t>& entry_offsets,
                   int percent, int64_t mtime, int threads);

// The record for an archive being written to a seekable stream: flushes
// out, walks the entries written so far, writes the record for everything
// before the stream's position (mtime: the newest entry's) and leaves the
// stream at the end, where the caller writes the end marker.  0, or -1 with
// errno set (EINVAL when the entries do not form a chain).
int recovery_append(FILE* out, int percent, int threads);

// How an archive being rewritten (kesto_heal) came from the one it was read
// from, so that its record is renewed only over bytes that were proven.
struct RecoveryRewrite {
  int in_fd;          // the archive read
  uint64_t in_size;
  int moved;          // 1 when some entry was written with other bytes than it had (a new
                      // protection), so the covered bytes are no longer the input's
  std::function<bool(uint64_t from, uint64_t to)> unproved;  // whether bytes [from, to) of the
                      // input hold bytes that were copied without being proven intact
};

// Keeps the record of an archive being rewritten valid: out is at the end of
// the new archive's last entry, before the end marker.  When that entry is a
// record that still matches every covered block, nothing is done; when it is
// a record that does not (a re-encode changed the covered bytes), it is
// written anew at the same percentage (the default when it is unreadable).
// A record is never renewed over damage it shows in unproved bytes: 1 when
// the covered bytes are the input's and the record is left as copied (a
// repair can still rebuild them), 2 when they moved and nothing was written
// (the caller gives up the rewrite); *damaged_blocks then counts those
// blocks.  0 otherwise, or -1 with errno set.
int recovery_renew_if_stale(FILE* out, const RecoveryRewrite* rewrite, int threads,
                            uint64_t* damaged_blocks);

// Walks the chain of entry headers of fd from offset 16 by their CRC-32s
// alone (stored bytes are not read).  1 when it ends in an end marker that is
// the file's last two bytes, with the offset of every entry before the
// record in *offsets and the record entry's offset in *record_offset (-1
// when the last entry is not a record) and the newest mtime of those
// entries in *newest_mtime (0 without entries: a record's mtime, so that
// renewing an unchanged archive gives the same bytes); 0 when the chain
// breaks or the file ends without an end marker (the offsets up to there are
// in *offsets); -1 on a read error.
int recovery_walk_chain(int fd, uint64_t file_size, std::vector<uint64_t>* offsets,
                        int64_t* record_offset, int64_t* newest_mtime);

// The state of every block under a loaded record.
struct RecoveryDamage {
  std::vector<uint64_t> bad_blocks;    // data then parity block numbers (parity as n + j) whose CRC fails
  std::vector<uint64_t> bit_fixes;     // among them, those a single bit flip explains: block * 32768 + bit
  uint64_t unrepairable_stripes;       // stripes with more lost blocks than parity
  int header_damaged;                  // the record entry's header or end marker is not as written
};

// Reads every covered and parity block of fd and checks it against the
// record; 0, or -1 with errno set.
int recovery_check(int fd, uint64_t file_size, const RecoveryRecord* rec, int threads,
                   RecoveryDamage* damage);

// Result of a repair.
struct RecoveryRepair {
  uint64_t rebuilt_blocks;                               // blocks written anew
  std::vector<std::pair<uint64_t, uint64_t>> still_bad;  // byte ranges [from, to) still damaged
};

// Writes into out_fd (empty, read-write) the archive in in_fd with every
// block the record can rebuild rebuilt, up to the end marker, which is the
// caller's; blocks that were intact are copied unchanged.  0, or -1 with
// errno set (EINVAL for a record that has moved: it is stale).
int recovery_repair(int in_fd, uint64_t file_size, const RecoveryRecord* rec,
                    const RecoveryDamage* damage, int out_fd, int threads, RecoveryRepair* result);
