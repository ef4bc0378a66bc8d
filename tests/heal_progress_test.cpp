// The progress line of kesto_heal: on a terminal a long heal shows the
// archive's bytes done of its size and erases the line before the summary;
// on a pipe standard error holds the messages alone (every other heal test
// compares standard error byte for byte through a pipe).
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

// Standard output and error of kesto_heal_tuned on a pseudo-terminal, and
// whether it exited with status 0.
std::string on_terminal(const std::string& threads, const std::string& path, bool* ok) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl(KESTO_HEAL_TUNED_EXE, "kesto_heal_tuned", threads.c_str(), "0", path.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  const std::string out = fixture::read_until_end(master);
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

TEST(HealProgress, ShownOnATerminalAndErasedBeforeTheSummary) {
  const std::string dir = fixture::make_temp_dir();
  const std::string path = dir + "/a.kesto";
  // Enough codewords with a bit error each that one thread needs well over
  // the 200 ms before the first draw.
  std::vector<fixture::Entry> e(24);
  for (size_t i = 0; i < e.size(); ++i) {
    e[i].name = "part" + std::to_string(i);
    e[i].data = fixture::pseudo_random(1 << 20, static_cast<uint32_t>(i));
    e[i].poly_id = 0x000b;
  }
  fixture::Built built = fixture::build_archive(e);
  for (const fixture::Placed& p : built.entries) fixture::flip_per_codeword(built.bytes, p);
  fixture::write_file(path, built.bytes);

  bool ok = false;
  const std::string out = on_terminal("1", path, &ok);
  EXPECT_TRUE(ok) << out;

  const std::string erase = "\r\033[K";
  const std::string line = "\rkesto_heal: ";
  const std::string summary = "kesto_heal: " + path + ": 24 healed, 0 unchanged";
  const size_t first = out.find(line);
  const size_t at_summary = out.find(summary);
  ASSERT_NE(first, std::string::npos) << testing::PrintToString(out.substr(0, 400));
  ASSERT_NE(at_summary, std::string::npos) << testing::PrintToString(out.substr(0, 400));
  EXPECT_NE(out.find(" of " + std::to_string(built.bytes.size() / 1024 / 1024) + "."), std::string::npos)
      << "the line counts the archive's size";
  // The last draw is erased before the summary, which is the last text.
  const size_t last_erase = out.rfind(erase, at_summary);
  ASSERT_NE(last_erase, std::string::npos);
  EXPECT_LT(out.rfind(line, at_summary), last_erase);
  EXPECT_EQ(out.find(line, at_summary), std::string::npos);
  fixture::remove_tree(dir);
}

}  // namespace

namespace {

// One entry larger than a job's memory is streamed: the line moves while it
// is healed, not only when it is done.
TEST(HealProgressThreads, MovesWithinOneStreamedEntry) {
  const std::string dir = fixture::make_temp_dir();
  const std::string path = dir + "/a.kesto";
  std::vector<fixture::Entry> e(1);
  e[0].name = "disk.img";
  e[0].data = fixture::pseudo_random(24 << 20, 7);
  e[0].poly_id = 0x000b;
  fixture::Built built = fixture::build_archive(e);
  fixture::flip_per_codeword(built.bytes, built.entries[0]);
  fixture::write_file(path, built.bytes);

  bool ok = false;
  const std::string out = on_terminal("2", path, &ok);
  EXPECT_TRUE(ok) << out;
  // A draw with a share strictly between 0% and 90% can only come from
  // within the entry: its commit counts it whole.
  bool within = false;
  for (size_t at = out.find(" ("); at != std::string::npos; at = out.find(" (", at + 1)) {
    const size_t end = out.find("%)", at);
    if (end == std::string::npos || end - at > 5) continue;
    const int share = std::atoi(out.substr(at + 2, end - at - 2).c_str());
    if (share > 0 && share < 90) within = true;
  }
  EXPECT_TRUE(within) << testing::PrintToString(out.substr(0, 600));
  fixture::remove_tree(dir);
}

}  // namespace
