// The whole tool over arbitrary archives.  Each input is written to a file
// and healed in this process through the tool's own argument loop and run
// frame: a scrub in place of the input as it is, then, with every header
// CRC-32 made right so that mutated headers get past the scan, a scrub in
// place, a re-protection at a level taken from the input into a separate
// output file, and a run with a pinned polynomial.  After every run the no-loss check of the test suite must
// hold: a failed run leaves everything as it was and no temporary file, a
// completed one gives an archive with the same entries, each byte-identical
// or faithfully re-encoded.  An operating-system failure (status 2) cannot
// happen in this sandbox and is itself a finding.
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/checksum.h"
#include "archive/support.h"
#include "fuzz/fuzz_support.h"
#include "heal/cli.h"
#include "heal/run.h"
#include "support/fixture.h"
#include "support/no_loss.h"

namespace {

// A directory in memory where there is one, since every run commits its
// output to stable storage.
const std::string& work_dir() {
  // Never destroyed, so that the removal at exit can still name it.
  static const std::string* dir = [] {
    char tmpl[] = "/dev/shm/kesto-heal-fuzz-XXXXXX";
    auto* d = new std::string(mkdtemp(tmpl) != nullptr ? tmpl : fixture::make_temp_dir());
    std::atexit([] { fixture::remove_tree(work_dir()); });
    return d;
  }();
  return *dir;
}

void heal_once(const fixture::Bytes& input, std::vector<std::string> args, bool in_place) {
  const std::string source = work_dir() + "/in.kesto";
  const std::string target = in_place ? source : work_dir() + "/out.kesto";
  fixture::write_file(source, input);
  std::remove((work_dir() + "/out.kesto").c_str());

  args.insert(args.begin(), {"kesto_heal", source});
  if (!in_place) args.insert(args.begin() + 2, {"-o", target});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  HealOptions opts{};
  FUZZ_CHECK(parse_heal_args(static_cast<int>(args.size()), argv.data(), &opts) == 0,
             "the fuzzer's own command line was refused");
  const int status = heal_run(&opts);
  FUZZ_CHECK(status == 0 || status == 3, "heal gave status %d", status);

  fixture::HealRun run;
  run.source = source;
  run.source_before = input;
  run.target = target;
  run.status = status;
  const testing::AssertionResult ok = fixture::check_no_loss(run);
  FUZZ_CHECK(ok, "no-loss check failed (%s, %zu args): %s", in_place ? "in place" : "-o",
             args.size(), ok.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  program_name = "kesto_heal";
  crc32_init();
  // The input as it is, and with its header CRC-32s made right so that
  // mutated headers get past the scan.
  fixture::Bytes input(data, data + size);
  const fixture::Bytes fixed = fuzz::with_header_crcs(data, size, crc32_compute);
  if (fixed != input) heal_once(input, {}, true);
  input = fixed;

  const uint32_t crc = crc32_compute(data, size);
  heal_once(input, {}, true);
  heal_once(input, {"-e", std::to_string(crc % 8)}, false);
  heal_once(input, {"poly=" + std::to_string(1 + (crc >> 8) % 82)}, false);
  return 0;
}
