// The shared commit frame: the replacement is renamed into place and then its
// directory is committed, so that the new name survives a power cut.  The
// test program is linked with --wrap=fsync; the wrapper below records every
// fsync the frame makes, with what the descriptor was and whether the target
// already had its new content at that moment.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/frame.h"
#include "support/fixture.h"

namespace {

struct SyncCall {
  bool is_directory;
  dev_t dev;
  ino_t ino;
  bool target_renamed;  // the target was the new file when the sync ran
};

std::vector<SyncCall> sync_calls;
std::string watched_target;
ino_t new_file_ino = 0;

bool target_is_new_file() {
  struct stat st;
  return !watched_target.empty() && stat(watched_target.c_str(), &st) == 0 &&
         st.st_ino == new_file_ino;
}

}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0)
    sync_calls.push_back({S_ISDIR(st.st_mode), st.st_dev, st.st_ino, target_is_new_file()});
  return __real_fsync(fd);
}

namespace {

TEST(CommitFrame, DirectoryIsSyncedAfterTheRename) {
  const std::string dir = fixture::make_temp_dir();
  const std::string target = dir + "/a.kesto";
  fixture::write_file(target, fixture::Bytes{'o', 'l', 'd'});

  char* temp_raw = nullptr;
  FILE* temp = open_temp_beside(target.c_str(), &temp_raw);
  ASSERT_NE(temp, nullptr);
  const std::string temp_path = temp_raw;
  std::free(temp_raw);
  struct stat temp_st;
  ASSERT_EQ(fstat(fileno(temp), &temp_st), 0);
  new_file_ino = temp_st.st_ino;
  watched_target = target;
  sync_calls.clear();
  ASSERT_GE(std::fputs("new", temp), 0);

  ASSERT_EQ(finish_archive_temp(temp, temp_path.c_str(), target.c_str()), 0);
  ASSERT_EQ(commit_rename(temp_path.c_str(), target.c_str(), "replace", true), 0);
  watched_target.clear();

  struct stat dir_st;
  ASSERT_EQ(stat(dir.c_str(), &dir_st), 0);
  ASSERT_EQ(sync_calls.size(), 2u);
  // First the file's data, before it has the target's name ...
  EXPECT_FALSE(sync_calls[0].is_directory);
  EXPECT_EQ(sync_calls[0].ino, temp_st.st_ino);
  EXPECT_FALSE(sync_calls[0].target_renamed);
  // ... then the directory that holds the new name, after the rename.
  EXPECT_TRUE(sync_calls[1].is_directory);
  EXPECT_EQ(sync_calls[1].dev, dir_st.st_dev);
  EXPECT_EQ(sync_calls[1].ino, dir_st.st_ino);
  EXPECT_TRUE(sync_calls[1].target_renamed);
  // The frame appended the end marker to what was written.
  EXPECT_EQ(fixture::read_file(target), (fixture::Bytes{'n', 'e', 'w', 0, 0}));
}

// The guarded temporary file goes with an exit() unless the owner said it
// stays (kesto_heal's exit on exhausted memory leaves it).  Each case runs in
// a child of its own, since the guard lasts for the process.
TEST(TempGuard, ExitRemovesTheFileUnlessToldToKeepIt) {
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed at exit" : "kept at exit");
    const std::string dir = fixture::make_temp_dir();
    const std::string target = dir + "/a.kesto";
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      frame_guard_on_exit(remove);
      char* temp_path = nullptr;
      FILE* temp = open_guarded_temp_beside(target.c_str(), &temp_path);
      std::exit(temp == nullptr ? 120 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(fixture::names_with_prefix(dir, ".kesto-tmp-").size(), remove ? 0u : 1u);
    fixture::remove_tree(dir);
  }
}

}  // namespace
