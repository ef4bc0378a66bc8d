// The progress line: its text for given figures, and what reaches a real
// terminal (a pseudo-terminal) and a pipe.  The pty run shows the line
// drawn, erased before a message and drawn again after it, and erased at the
// end; a pipe and a disabled line get the message alone, byte for byte.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "archive/support.h"
#include "common/progress.h"
#include "support/fixture.h"

namespace {

TEST(ProgressLine, TextForFigures) {
  const uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB;
  const struct {
    uint64_t done, total;
    double elapsed;
    const char* text;
  } cases[] = {
      {0, 0, 0.0, "kesto: 0 B, 0 B/s"},
      {3 * MiB, 0, 2.0, "kesto: 3.0 MiB, 1.5 MiB/s"},
      {0, MiB, 0.5, "kesto: 0 B of 1.0 MiB (0%), 0 B/s, --:-- left"},
      {512 * KiB, MiB, 1.0, "kesto: 512.0 KiB of 1.0 MiB (50%), 512.0 KiB/s, 0:01 left"},
      {GiB, 10 * GiB, 10.0, "kesto: 1.0 GiB of 10.0 GiB (10%), 102.4 MiB/s, 1:30 left"},
      {MiB, 10 * GiB, 1.0, "kesto: 1.0 MiB of 10.0 GiB (0%), 1.0 MiB/s, 2:50:39 left"},
      {MiB, MiB, 4.0, "kesto: 1.0 MiB of 1.0 MiB (100%), 256.0 KiB/s, 0:00 left"},
  };
  for (const auto& c : cases) {
    char buf[256];
    progress_format(c.done, c.total, c.elapsed, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text);
  }
}

// What a run of the line writes to standard error: two draws 250 ms apart,
// a message between them, then the end.
void run_line(int enabled) {
  Progress p;
  progress_begin(&p, 1000 * 1024, enabled);
  progress_advance(&p, 100 * 1024);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  progress_advance(&p, 100 * 1024);
  print_err("kesto: a message\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  progress_advance(&p, 300 * 1024);
  progress_end(&p);
}

// Standard error of a child that runs the line on a pseudo-terminal.
std::string on_terminal(int enabled) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    run_line(enabled);
    _exit(0);
  }
  EXPECT_GT(pid, 0);
  const std::string out = fixture::read_until_end(master);
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  return out;
}

TEST(ProgressLine, DrawnErasedAroundMessagesAndAtTheEndOnATerminal) {
  const std::string out = on_terminal(1);
  const std::string erase = "\r\033[K";
  const std::string first = "\rkesto: 200.0 KiB of 1000.0 KiB (20%), ";
  const std::string last = "\rkesto: 500.0 KiB of 1000.0 KiB (50%), ";
  // The terminal turns "\n" into "\r\n".
  const std::string message = "kesto: a message\r\n";
  const size_t at_first = out.find(first);
  const size_t at_message = out.find(erase + message);
  const size_t at_last = out.find(last);
  ASSERT_NE(at_first, std::string::npos) << testing::PrintToString(out);
  ASSERT_NE(at_message, std::string::npos) << testing::PrintToString(out);
  ASSERT_NE(at_last, std::string::npos) << testing::PrintToString(out);
  EXPECT_LT(at_first, at_message);
  EXPECT_LT(at_message, at_last);
  // Right after the message the line comes back, with the same figures.
  EXPECT_EQ(out.substr(at_message + erase.size() + message.size(), first.size()), first);
  // Nothing before the first draw (no line in the first 200 ms), and the
  // last thing written erases the line.
  EXPECT_EQ(at_first, 0u);
  ASSERT_GE(out.size(), erase.size());
  EXPECT_EQ(out.substr(out.size() - erase.size()), erase);
}

TEST(ProgressLine, NeverShownWhenDisabled) {
  EXPECT_EQ(on_terminal(0), "kesto: a message\r\n");
}

TEST(ProgressLine, NeverShownOnAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    run_line(1);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(fds[1]);
  const std::string out = fixture::read_until_end(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "kesto: a message\n");
}

}  // namespace
