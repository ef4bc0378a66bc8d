// kesto -x over crafted archives: nothing may appear outside the target
// directory.  The input is a list of entries (kind, name, data), written as
// an archive by the fixture writer, so that every run reaches the
// extraction rather than the scan: names with "." and "/" and link targets
// such as "..", "../..", "a" or absolute paths into a canary directory beside
// the target, hard links to any name, FIFOs and devices, directories with
// data.  The archive is extracted twice, the second time with -f.  After
// each run the scratch directory holds only the archive, the empty canary
// directory and the target; and no temporary file is left in the target.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/checksum.h"
#include "archive/support.h"
#include "fuzz/fuzz_support.h"
#include "kesto/cli.h"
#include "kesto/modes.h"
#include "support/fixture.h"

namespace {

const std::string& scratch() { return fuzz::scratch_dir("extract-fuzz"); }

// The kinds a record may ask for: the mode's type bits and the flags.
struct Kind {
  uint32_t mode;
  uint32_t flags;
};
constexpr Kind KINDS[] = {
    {0100644, 0},       {040755, 0},  {0120777, 0}, {0100644, 1u << 16},
    {010644, 0},        {020644, 0},  {060600, 0},  {0140755, 0},
    {0170000, 1u << 17}, {0, 0},      {040000, 0},  {0104755, 0},
};

// A name made of pieces that walks and links care about.
std::string name_of(fuzz::Reader& in) {
  static const char* const pieces[] = {"a", "b", "..", ".", "a/", "x", "/", "d/", "l", ""};
  std::string name;
  const int count = 1 + in.u8() % 4;
  for (int i = 0; i < count; ++i) {
    const uint8_t p = in.u8();
    name += p < 200 ? pieces[p % 10] : std::string(1, static_cast<char>(p));
  }
  return name.empty() ? "a" : name;
}

// Data that makes links point at the canary or at each other.
fixture::Bytes data_of(fuzz::Reader& in, const Kind& kind) {
  const uint8_t how = in.u8();
  std::string text;
  switch (how % 6) {
    case 0: text = scratch() + "/canary"; break;
    case 1: text = ".."; break;
    case 2: text = "../.."; break;
    case 3: text = name_of(in); break;
    case 4: text = "../canary/x"; break;
    default: {
      const fixture::Bytes raw = in.take(in.u8() % 16);
      return raw;
    }
  }
  if ((kind.mode & 0170000) == 020000 || (kind.mode & 0170000) == 060000)
    return fixture::Bytes{1, 0, 0, 0, 3, 0, 0, 0};  // the null device, whatever the record says
  return fixture::Bytes(text.begin(), text.end());
}

void check_scratch(const std::string& root) {
  for (const auto& item : std::filesystem::directory_iterator(root)) {
    const std::string n = item.path().filename().string();
    FUZZ_CHECK(n == "a.kesto" || n == "canary" || n == "t", "unexpected %s", n.c_str());
  }
  for (const auto& item : std::filesystem::directory_iterator(root + "/canary")) {
    FUZZ_CHECK(false, "written through a link: %s", item.path().c_str());
  }
  for (const auto& item : std::filesystem::directory_iterator(root + "/t")) {
    FUZZ_CHECK(item.path().filename() == "out", "beside the target: %s", item.path().c_str());
  }
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root + "/t/out", std::filesystem::directory_options::none, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string n = it->path().filename().string();
    FUZZ_CHECK(n.rfind(".kesto-tmp-", 0) != 0, "temporary file left: %s", it->path().c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  program_name = "kesto";
  crc32_init();
  fuzz::Reader in{data, size};
  std::vector<fixture::Entry> entries;
  const int count = 1 + in.u8() % 8;
  for (int i = 0; i < count && in.size > 0; ++i) {
    const Kind& kind = KINDS[in.u8() % std::size(KINDS)];
    fixture::Entry e;
    e.name = name_of(in);
    if ((kind.mode & 0170000) == 040000 && e.name.back() != '/') e.name += '/';
    e.mode = kind.mode;
    e.extra_flags = kind.flags;
    e.data = data_of(in, kind);
    entries.push_back(e);
  }
  const std::string root = scratch();
  std::error_code ec;
  std::filesystem::remove_all(root + "/t", ec);
  std::filesystem::remove_all(root + "/canary", ec);
  std::filesystem::create_directories(root + "/t/out");
  std::filesystem::create_directories(root + "/canary");
  fixture::write_file(root + "/a.kesto", fixture::build_archive(entries).bytes);

  const std::string archive = root + "/a.kesto";
  const std::string target = root + "/t/out";
  for (int force = 0; force < 2; ++force) {
    KestoOptions opts{};
    opts.mode = KESTO_EXTRACT;
    opts.archive_path = archive.c_str();
    opts.directory = target.c_str();
    opts.force = force;
    opts.threads = 1 + (size & 1);
    opts.quiet = 1;
    opts.filter = TimeFilter{-1, -1, 0};
    extract_archive(&opts);
    check_scratch(root);
  }
  return 0;
}
