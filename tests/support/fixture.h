// Test fixtures for archives and the tools that read them.
//
//   build_archive   writes an archive from a list of entries: data stored or
//                   compressed (compress_blob, or a member made elsewhere such
//                   as by the lzip program), with or without a BCH layer, with
//                   any flag bits, and with header fields overridden to make
//                   hostile or inconsistent entries.  The header bytes are laid
//                   out here, independently of the library's header writer.
//   parse_archive   reads an archive back into its raw entries, independently
//                   of the library's reader.
//   flip_bit ...    damage at chosen positions of an entry's stored bytes.
//   run_program     runs an executable and captures stdout, stderr, status.
//   files           temporary directories, whole-file read and write.
#pragma once
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bch/registry.h"

namespace fixture {

using Bytes = std::vector<uint8_t>;

// One entry to write.  Only name and data are required.
struct Entry {
  std::string name;
  Bytes data;
  // 0 stores the data as the blob; 1..9 compresses it with compress_blob at
  // that level (or takes `member` as the blob when that is non-empty).
  int compression = 0;
  Bytes member;          // a ready lzip member of `data`; needs compression 1..9
  uint16_t poly_id = 0;  // non-zero: BCH layer with that registry code
  bool passthrough = false;
  uint32_t extra_flags = 0;  // ORed into the flag word (reserved bits, stray poly bytes)
  uint32_t mode = 0100644;
  int64_t mtime = 1700000000;

  // Overrides written into the header instead of the true values.  The
  // stored bytes are written as computed, whatever the header says.
  std::optional<uint64_t> data_size;
  std::optional<uint64_t> stored_size;
  std::optional<uint64_t> blob_size;
  std::optional<uint32_t> flags;  // the whole flag word
  bool bad_digest = false;        // flip one bit of the header's SHA-256
};

// Where an entry landed in a built archive.
struct Placed {
  uint64_t header_offset = 0;
  uint64_t stored_offset = 0;  // first stored byte (after the name)
  uint64_t stored_size = 0;    // stored bytes actually written
  uint64_t blob_size = 0;      // blob bytes actually made
  const BchPoly* poly = nullptr;
};

struct Built {
  Bytes bytes;
  std::vector<Placed> entries;
};

// The whole archive: header ("KSTO", version, archive_info), the entries,
// the end marker.  An unknown poly id or a failing compressor or encoder is
// recorded as a test failure (the entry is then written without that step).
Built build_archive(const std::vector<Entry>& entries, uint32_t archive_info = 0,
                    uint8_t version = 5);

// The 80-byte entry header for the given fields, with its CRC-32.
Bytes entry_header(const std::string& name, uint32_t flags, uint64_t data_size,
                   uint64_t stored_size, uint64_t blob_size, const uint8_t sha256[32],
                   uint32_t mode, int64_t mtime, uint16_t crc16);

// CRC-32/ISO-HDLC computed bit by bit (an oracle independent of the library's table).
uint32_t crc32_bitwise(const uint8_t* data, size_t length);

// One entry read back from archive bytes.
struct RawEntry {
  uint64_t offset = 0;  // header start
  Bytes header;         // the 80 header bytes
  std::string name;
  Bytes stored;
  uint32_t flags = 0;
  uint64_t data_size = 0, stored_size = 0, blob_size = 0;
  uint8_t sha256[32] = {};
};

struct RawArchive {
  Bytes header;  // the 16 bytes
  std::vector<RawEntry> entries;
};

// Walks the chain; false (with a reason) when a header is short, fails its
// CRC-32, the stored bytes run past the end, or anything follows the end marker.
bool parse_archive(const Bytes& bytes, RawArchive* out, std::string* why = nullptr);

// Byte offsets (within the stored bytes) and sizes of the codewords of a
// protected blob of blob_size bytes.
struct Codeword {
  uint64_t offset;
  uint64_t size;
};
std::vector<Codeword> codewords(uint64_t blob_size, const BchPoly* poly);

// Inverts bit `bit` (0 = most significant) of stored byte `byte` of entry e.
void flip_bit(Bytes& archive, const Placed& e, uint64_t byte, int bit = 0);
// Inverts `count` distinct bits spread over every codeword of entry e (which
// must carry a BCH layer); the first codeword bit is at offset `first`.
void flip_per_codeword(Bytes& archive, const Placed& e, int count = 1, uint64_t first = 0);

// A xorshift generator for tests that draw sizes, positions and bytes from a seed.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

// Deterministic pseudo-random bytes.
Bytes pseudo_random(size_t length, uint32_t seed);
// Text-like bytes that compress well.
Bytes text_like(size_t length, uint32_t seed);
// The bytes of a text.
Bytes text(const std::string& s);
// The lines of a text, without their newlines.
std::vector<std::string> lines(const std::string& text);

// An entry of the given name and data, stored or compressed at that level,
// with that BCH code (0: none) and mode; node() is one stored without a code.
Entry entry(const std::string& name, Bytes data = {}, int compression = 0, uint16_t poly_id = 0,
            uint32_t mode = 0100644);
Entry node(const std::string& name, const Bytes& data = {}, uint32_t mode = 0100644);

// Files.
std::string make_temp_dir();  // a new directory under testing::TempDir(), symlinks resolved
void remove_tree(const std::string& path);
Bytes read_file(const std::string& path);  // no bytes when it cannot be read
void write_file(const std::string& path, const Bytes& bytes);
// write_file, making the directories above path first.
void write_file_with_dirs(const std::string& path, const Bytes& bytes);
bool file_exists(const std::string& path);
// Names in dir that begin with prefix (".kesto-tmp-" finds leftover temporary files).
std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix);

// Running a program.
struct RunOptions {
  std::string cwd;                 // empty: inherit
  long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes; -1 leaves it
  bool ignore_sigxfsz = false;     // the child ignores SIGXFSZ, so writes fail with EFBIG
  std::vector<std::string> env;    // extra "NAME=value" entries for the child's environment
  std::string argv0;               // the child's argv[0]; empty: the program as given
};
struct RunResult {
  int status = -1;  // exit status; -1 when killed by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // the child's peak resident memory
};
// argv[0] is the program (a path, or a name looked up in PATH); stdin is /dev/null.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});
// Everything that can be read from fd until its end (or EIO, as a pseudo-
// terminal gives once its child has gone).
std::string read_until_end(int fd);
// Runs `program` with `args` in the directory `cwd`, or in options.cwd when
// that is set.
RunResult run_in(const std::string& cwd, const std::string& program, std::vector<std::string> args,
                 RunOptions options = {});

// Runs body in a forked child whose address space may grow by only `spare`
// bytes beyond what it already uses; returns body's result as the child's
// exit status (at most 255), 2 when it ran out of memory through the
// allocation wrappers, or 100 + the signal that ended it.  Not usable under
// AddressSanitizer, whose shadow memory needs far more address space.
int exit_status_with_spare_memory(uint64_t spare, const std::function<int()>& body);
// What body prints, run in a forked child with standard output and error on
// one pipe and standard output fully buffered, as on a pipe.
std::string output_of_child(const std::function<void()>& body);

// A program left running in the background (a stand-in daemon, a lock holder).
struct Background {
  int pid = -1;
  int out_fd = -1;  // its standard output
};
// Starts argv with stdout on a pipe and stderr inherited; pid -1 on failure.
Background start_background(const std::vector<std::string>& argv, const RunOptions& options = {});
// The next line of its standard output without the newline ("" at the end).
std::string read_line(const Background& child);
// Sends it sig (SIGKILL unless told), reaps it and closes its output: the
// signal that ended it, 0 when it exited instead, -1 when it was not running.
int stop_background(Background& child, int sig = SIGKILL);
// A parameterised test's name for a signal number: "TERM", "INT", ...
std::string signal_name(const testing::TestParamInfo<int>& info);

// The lzip program used as the tests' oracle: "lzip.lzip" where it exists,
// else "lzip".  Where plzip is installed, "lzip" names plzip through the
// system's alternatives, and plzip writes several members for a large input.
const std::string& lzip_program();

// Makes an lzip member of data with the lzip program at level 0..9 (an
// independent source of members); empty when the program fails.
Bytes lzip_member(const Bytes& data, int level);

}  // namespace fixture
