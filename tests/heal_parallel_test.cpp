// The heal pass gives the same results on every number of threads, and a
// streamed entry the same results as one healed whole in memory: the output
// archive, standard output, standard error and exit status of
// kesto_heal_tuned at 8 threads and with every entry streamed are held to
// those of one thread healing every entry whole, over fixtures of every
// outcome, entries of several pieces and one larger than a job's memory, and
// the archives of the fuzz corpora.
#include <dirent.h>
#include <stdlib.h>

#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::Entry;

struct Variant {
  const char* threads;
  const char* stream_from;
};
// The reference: one thread, every entry read whole.
constexpr Variant reference{"1", "18446744073709551615"};
// The first two are enough for small archives, the first three for large ones.
constexpr Variant variants[] = {{"8", "0"}, {"8", "1"}, {"1", "1"}, {"3", "1"}};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  Bytes archive;  // the output archive; empty when the run wrote none
};

class HealParallel : public testing::Test {
 protected:
  // In memory where there is room for it, since every run commits its output
  // to stable storage.
  void SetUp() override {
    char tmpl[] = "/dev/shm/kesto-parallel-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : fixture::make_temp_dir();
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  Outcome heal(const Bytes& input, const std::vector<std::string>& options, Variant v) {
    const std::string source = dir_ + "/in.kesto";
    const std::string target = dir_ + "/out.kesto";
    fixture::write_file(source, input);
    std::remove(target.c_str());
    std::vector<std::string> argv{KESTO_HEAL_TUNED_EXE, v.threads, v.stream_from, source, "-o", target};
    argv.insert(argv.end(), options.begin(), options.end());
    const fixture::RunResult r = fixture::run_program(argv);
    Outcome o;
    o.status = r.status;
    o.out = r.out;
    o.err = r.err;
    o.archive = fixture::read_file(target);
    return o;
  }

  // Every variant gives what the reference gives.
  void expect_same_everywhere(const Bytes& input, const std::vector<std::string>& options,
                              const std::string& what, bool expect_healing = false,
                              int variant_count = std::size(variants)) {
    const Outcome ref = heal(input, options, reference);
    if (expect_healing) {
      EXPECT_TRUE(ref.status == 0 || ref.status == 3) << what << ": " << ref.err;
      EXPECT_NE(ref.out.find(" -> "), std::string::npos) << what << ": nothing was healed";
    }
    for (int i = 0; i < variant_count; ++i) {
      const Variant& v = variants[i];
      SCOPED_TRACE(what + " at " + v.threads + " threads, streamed from " + v.stream_from);
      const Outcome got = heal(input, options, v);
      EXPECT_EQ(got.status, ref.status);
      EXPECT_EQ(got.out, ref.out);
      EXPECT_EQ(got.err, ref.err);
      EXPECT_TRUE(got.archive == ref.archive) << "output archives differ (" << got.archive.size()
                                              << " vs " << ref.archive.size() << " bytes)";
    }
  }

  std::string dir_;
};

const std::vector<std::vector<std::string>> option_sets = {
    {}, {"-e", "0"}, {"-e", "6"}, {"-e", "2"}, {"poly=0x0017"}, {"-e", "4", "dir"}};

// One entry of each outcome and kind: bit errors within and beyond t,
// compressed and stored blobs, an empty blob, passthrough, a digest that
// does not match, a blob larger than its stored bytes, selectors.
fixture::Built mixed_archive() {
  std::vector<Entry> e(9);
  e[0].name = "dir/notes.txt";
  e[0].data = fixture::text_like(20000, 1);
  e[0].compression = 6;
  e[0].poly_id = 0x000b;
  e[1].name = "dir/raw.bin";
  e[1].data = fixture::pseudo_random(50000, 2);
  e[1].poly_id = 0x0050;
  e[2].name = "plain.bin";
  e[2].data = fixture::pseudo_random(700, 3);
  e[3].name = "empty";
  e[3].poly_id = 0x0005;
  e[4].name = "kept";
  e[4].data = fixture::pseudo_random(64, 5);
  e[4].poly_id = 0x0017;
  e[4].passthrough = true;
  e[5].name = "beyond.bin";
  e[5].data = fixture::pseudo_random(3000, 6);
  e[5].poly_id = 0x0017;
  e[6].name = "digest.bin";
  e[6].data = fixture::pseudo_random(4000, 7);
  e[6].poly_id = 0x0017;
  e[6].bad_digest = true;
  e[7].name = "short-blob";
  e[7].data = fixture::pseudo_random(100, 8);
  e[7].blob_size = 200;
  e[8].name = "dir/lz.txt";
  e[8].data = fixture::text_like(30000, 9);
  e[8].member = fixture::lzip_member(e[8].data, 6);
  e[8].compression = 6;
  e[8].poly_id = 0x004e;
  fixture::Built built = fixture::build_archive(e);
  for (int i : {0, 4, 6, 8}) fixture::flip_per_codeword(built.bytes, built.entries[i]);
  fixture::flip_per_codeword(built.bytes, built.entries[5], 2);
  return built;
}

// Entries of several pieces, of small and large codewords, with a bit error
// in every codeword; one that fails to decode in its last codeword and one
// whose digest fails, both found only at their end; one larger than a job
// may hold in memory (it streams at the head of the order), then a small
// one; a clean one, and one clean but for its last codeword, beyond t.
fixture::Built large_archive() {
  std::vector<Entry> e(9);
  e[0].name = "m22.bin";
  e[0].data = fixture::pseudo_random(3 << 19, 11);
  e[0].poly_id = 0x0050;
  e[1].name = "small-words.bin";
  e[1].data = fixture::pseudo_random(5 << 18, 12);
  e[1].poly_id = 0x000b;
  e[2].name = "lz.txt";
  // Half text, half noise: a member of several codewords.
  e[2].data = fixture::text_like(1 << 20, 13);
  const Bytes noise = fixture::pseudo_random(1 << 20, 20);
  e[2].data.insert(e[2].data.end(), noise.begin(), noise.end());
  e[2].compression = 1;
  e[2].poly_id = 0x004f;
  e[3].name = "beyond-at-end.bin";
  e[3].data = fixture::pseudo_random(3 << 19, 14);
  e[3].poly_id = 0x0050;
  e[4].name = "digest-at-end.bin";
  e[4].data = fixture::pseudo_random(3 << 19, 15);
  e[4].poly_id = 0x0050;
  e[4].bad_digest = true;
  e[5].name = "huge.bin";
  e[5].data = fixture::pseudo_random(9 << 20, 16);
  e[5].poly_id = 0x0050;
  e[6].name = "after";
  e[6].data = fixture::pseudo_random(5000, 17);
  e[6].poly_id = 0x0017;
  e[7].name = "clean.bin";
  e[7].data = fixture::pseudo_random(3 << 19, 18);
  e[7].poly_id = 0x0050;
  e[8].name = "clean-but-last.bin";
  e[8].data = fixture::pseudo_random(3 << 19, 19);
  e[8].poly_id = 0x0050;
  fixture::Built built = fixture::build_archive(e);
  for (int i : {0, 1, 2, 3, 4, 5, 6}) fixture::flip_per_codeword(built.bytes, built.entries[i]);
  // Nine more bits in the last codeword of entries 3 and 8 (t = 8).
  for (int i : {3, 8}) {
    const fixture::Placed& p = built.entries[i];
    const std::vector<fixture::Codeword> words = fixture::codewords(p.blob_size, p.poly);
    for (int b = 0; b < 9; ++b) fixture::flip_bit(built.bytes, p, words.back().offset + 16 + b, b % 8);
  }
  return built;
}

TEST_F(HealParallel, EveryOutcomeIsTheSameOnEveryThreadCount) {
  const fixture::Built built = mixed_archive();
  for (const auto& options : option_sets)
    expect_same_everywhere(built.bytes, options, "mixed archive, " + std::to_string(options.size()) +
                                                     " options" + (options.empty() ? "" : " " + options[0] + (options.size() > 1 ? " " + options[1] : "")),
                           true);
}

TEST_F(HealParallel, StreamedEntriesOfManyPiecesGiveTheWholeEntryResults) {
  const fixture::Built built = large_archive();
  for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"-e", "6"}})
    expect_same_everywhere(built.bytes, options,
                           "large archive" + (options.empty() ? "" : ", " + options[0] + " " + options[1]),
                           true, 3);
}

TEST_F(HealParallel, FuzzCorporaGiveTheSameResultsOnEveryThreadCount) {
  int archives = 0;
  for (const char* corpus : {"heal_fuzzer", "scan_fuzzer"}) {
    const std::string dir = std::string(KESTO_SOURCE_DIR) + "/fuzz/corpus/" + corpus;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(d);
    for (const std::string& name : names) {
      const Bytes input = fixture::read_file(dir + "/" + name);
      for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"-e", "6"}})
        expect_same_everywhere(input, options,
                               std::string(corpus) + "/" + name +
                                   (options.empty() ? "" : " " + options[0] + " " + options[1]),
                               false, 2);
      ++archives;
    }
  }
  EXPECT_GT(archives, 0) << "no corpus found";
}

}  // namespace
