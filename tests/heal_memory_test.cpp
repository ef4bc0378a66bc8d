// Bounded memory of the heal pass: an archive holding one entry of 1 GiB
// (zeros under a BCH layer, whose parity is zeros too, so the archive is a
// sparse file made in an instant) is scrubbed and re-encoded with -e 2 on
// four threads in a child whose address space may grow by only 256 MiB.
// An entry read whole would need its stored bytes, its blob and its new
// stored bytes at once, 3 GiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/checksum.h"
#include "archive/format.h"
#include "bch/registry.h"
#include "heal/cli.h"
#include "heal/run.h"
#include "support/fixture.h"

namespace {

constexpr uint64_t entry_bytes = uint64_t{1} << 30;

// Where two outputs of 1 GiB fit: memory when it has the room, else the
// test's temporary directory.
[[maybe_unused]] std::string roomy_dir() {
  struct statvfs fs;
  if (statvfs("/dev/shm", &fs) == 0 && fs.f_bavail * fs.f_frsize > (uint64_t{3} << 30)) {
    char tmpl[] = "/dev/shm/kesto-memory-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) return tmpl;
  }
  return fixture::make_temp_dir();
}

// The archive header, one entry header and name, then zeros up to the end
// marker (two zero bytes).  Returns the size of the stored bytes.
[[maybe_unused]] uint64_t write_sparse_archive(const std::string& path, const BchPoly* poly) {
  const uint64_t stored = bch_encoded_size(entry_bytes, poly);
  Sha256Context sha;
  sha256_init(&sha);
  const std::vector<uint8_t> zeros(1 << 20, 0);
  for (uint64_t done = 0; done < entry_bytes; done += zeros.size())
    sha256_update(&sha, zeros.data(), zeros.size());
  uint8_t digest[32];
  sha256_final(&sha, digest);

  fixture::Bytes bytes = {'K', 'S', 'T', 'O', 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The heal pass never looks at the blob's CRC-16; 0 keeps the fixture cheap.
  const fixture::Bytes header = fixture::entry_header(
      "disk.img", entry_with_poly_id(ENTRY_FLAG_ECC, poly->id), entry_bytes, stored, entry_bytes,
      digest, 0100600, 1700000000, 0);
  bytes.insert(bytes.end(), header.begin(), header.end());
  const std::string name = "disk.img";
  bytes.insert(bytes.end(), name.begin(), name.end());
  fixture::write_file(path, bytes);
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size() + stored + 2)), 0);
  return stored;
}

// kesto_heal ARCHIVE -o OUT [options] on four threads in a child limited to
// 256 MiB more address space; its status, its standard output.
[[maybe_unused]] int heal_in_small_space(const std::string& dir, const std::vector<std::string>& options,
                        std::string* out) {
  const std::string log = dir + "/out.txt";
  std::vector<std::string> args{"kesto_heal", dir + "/in.kesto", "-o", dir + "/out.kesto"};
  args.insert(args.end(), options.begin(), options.end());
  const int status = fixture::exit_status_with_spare_memory(256u << 20, [&] {
    if (!std::freopen(log.c_str(), "w", stdout)) return 11;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const HealTuning four_threads{4, 0};
    const int s = heal_main(static_cast<int>(args.size()), argv.data(), &four_threads);
    std::fflush(stdout);
    return s;
  });
  const fixture::Bytes text = fixture::read_file(log);
  *out = std::string(text.begin(), text.end());
  return status;
}

// Removes the directory and its two outputs of 1 GiB however the test ends.
struct RemovedAtEnd {
  std::string dir;
  ~RemovedAtEnd() { fixture::remove_tree(dir); }
};

TEST(HealMemoryThreads, OneGiBEntryIsScrubbedAndReencodedIn256MiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer's shadow memory";
#else
  const RemovedAtEnd owner{roomy_dir()};
  const std::string& dir = owner.dir;
  const BchPoly* old_poly = bch_poly_by_id(0x0050);
  const uint64_t stored = write_sparse_archive(dir + "/in.kesto", old_poly);
  const uint64_t framing = 16 + 80 + 8 + 2;

  std::string out;
  EXPECT_EQ(heal_in_small_space(dir, {}, &out), 0);
  EXPECT_NE(out.find(": 0 healed, 1 unchanged, 0 skipped by selector, 0 uncorrectable (kept), 0 bit"),
            std::string::npos)
      << out;
  struct stat st;
  ASSERT_EQ(stat((dir + "/out.kesto").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), framing + stored);

  // -e 2: no single codeword holds 1 GiB, so the largest code of t = 2.
  const BchPoly* new_poly = bch_largest_poly(2);
  const uint64_t new_stored = bch_encoded_size(entry_bytes, new_poly);
  EXPECT_EQ(heal_in_small_space(dir, {"-e", "2"}, &out), 0);
  EXPECT_NE(out.find("disk.img: 0050 (m=22, t=8) -> 004e (m=22, t=2), stored " +
                     std::to_string(stored) + " -> " + std::to_string(new_stored) +
                     " B, 0 bit error(s) corrected\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(stat((dir + "/out.kesto").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), framing + new_stored);
#endif
}

}  // namespace
