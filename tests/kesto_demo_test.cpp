// The README's first command, bash scripts/demo.sh, run on the tools of this
// build tree (KESTO_DEMO_BUILD: nothing is installed and nothing built).  It
// must end with status 0, every command in it with the status it shows, and
// it must print what the README quotes from it.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/fixture.h"

namespace {

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The indented lines of the README's section "Try it" (the command itself
// left out): what the demo prints, as the README quotes it.
std::vector<std::string> readme_quotes() {
  std::ifstream in(KESTO_SOURCE_DIR "/README.md");
  std::vector<std::string> quoted;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Try it";
    if (inside && line.rfind("    ", 0) == 0 && line != "    bash scripts/demo.sh") quoted.push_back(line.substr(4));
  }
  return quoted;
}

// Each "$ command" the demo runs with the "(exit status N)" that follows it,
// as "command => N"; an absolute path in a command is cut to its last name.
std::vector<std::string> commands_and_statuses(const std::string& out) {
  std::vector<std::string> seen;
  std::string command;
  for (const std::string& line : fixture::lines(out)) {
    if (line.rfind("$ ", 0) == 0) {
      std::istringstream words(line.substr(2));
      command.clear();
      for (std::string w; words >> w;) {
        if (w[0] == '/') w = w.substr(w.rfind('/') + 1);
        command += (command.empty() ? "" : " ") + w;
      }
    } else if (line.rfind("(exit status ", 0) == 0 && !command.empty()) {
      seen.push_back(command + " => " + line.substr(13, line.size() - 14));
      command.clear();
    }
  }
  return seen;
}

TEST(KestoDemo, RunsAsTheReadmeShows) {
  fixture::RunOptions options;
  options.env = {"KESTO_DEMO_BUILD=" KESTO_BUILD_DIR};
  const fixture::RunResult r = fixture::run_program({"bash", KESTO_SOURCE_DIR "/scripts/demo.sh"}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The demo mounts where FUSE can be used, else says it skips the mount.
  const bool mounted = r.out.find("(no FUSE mount here") == std::string::npos;
  EXPECT_EQ(mounted, test_daemon::fuse_unusable().empty()) << r.out;
  std::vector<std::string> expected = {
      "kesto -c sample.kesto --no-solid sample kesto.1 kesto_heal.1 => 0",
      "kesto -t sample.kesto => 0",
      "kesto -T sample.kesto => 0",  // the bit errors are corrected in memory
      "kesto_heal sample.kesto => 0",
      "kesto -T sample.kesto => 0",
      "kesto -x sample.kesto -C restored => 0",
  };
  if (mounted) {
    expected.push_back("ls -l mnt mnt/sample => 0");
    expected.push_back("kesto_heal sample.kesto => 2");  // refused: the archive is mounted
    expected.push_back(geteuid() == 0 ? "umount mnt => 0" : "fusermount3 -u mnt => 0");
  }
  for (const char* c : {"kesto -c tree.kesto tree => 0", "kesto -t tree.kesto => 0",
                        "kesto -x tree.kesto -C tree-restored => 0", "kesto -T sample.kesto => 0",
                        "kesto -R sample.kesto => 0"})
    expected.push_back(c);
  EXPECT_EQ(commands_and_statuses(r.out), expected) << r.out;

  // What the README quotes of the first test, on standard output or error,
  // and the demo's own checks, each said once it held.
  std::vector<std::string> wanted = readme_quotes();
  EXPECT_GE(wanted.size(), 5u);
  for (const char* line :
       {"kesto: sample.kesto: 10 entries: 10 intact, 0 corrected in memory, 0 rebuilt from the record in memory, "
        "0 recovered by candidate repair, 0 unrecoverable; 0 bit error(s) corrected; the archive also holds a "
        "recovery record",
        "every file came back byte for byte",
        "the link, the hard link (one inode) and the FIFO came back as they were",
        "kesto: sample.kesto: 1 damaged block(s) found, 1 rebuilt",
        "the repaired archive equals the archive before the damage, byte for byte"})
    wanted.push_back(line);
  if (mounted) wanted.push_back("kesto.1 read through the mount equals the original");
  std::vector<std::string> missing;
  for (const std::string& line : wanted)
    if (!has_line(r.out, line) && !has_line(r.err, line)) missing.push_back(line);
  EXPECT_EQ(missing, std::vector<std::string>{}) << r.out << r.err;
}

}  // namespace
