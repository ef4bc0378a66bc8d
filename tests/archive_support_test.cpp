// Process support: polynomial and size texts, allocation, the out-of-memory
// exit, and lexical path resolution.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/support.h"
#include "bch/registry.h"
#include "support/fixture.h"

namespace {

TEST(SupportDeathTest, ProgramNameStartsAsFamilyWord) {
  // Checked in a fresh process, whatever other tests set the name to.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(std::strcmp(program_name, "kesto") == 0 ? 0 : 1), testing::ExitedWithCode(0),
              "");
}

TEST(Support, DescribePoly) {
  char buf[32];
  describe_poly(nullptr, buf);
  EXPECT_STREQ(buf, "none");
  describe_poly(bch_poly_by_id(0x0001), buf);
  EXPECT_STREQ(buf, "0001 (m=7, t=1)");
  describe_poly(bch_poly_by_id(0x0050), buf);
  EXPECT_STREQ(buf, "0050 (m=22, t=8)");
}

TEST(Support, DescribePolyFitsEveryRegistryRow) {
  for (const BchPoly& poly : PolyRegistry) {
    char buf[40];
    std::memset(buf, 'Z', sizeof buf);
    describe_poly(&poly, buf);
    EXPECT_LE(std::strlen(buf), 17u);
    EXPECT_EQ(buf[32], 'Z');  // nothing written beyond the 32-byte buffer
  }
}

TEST(Support, FormatSize) {
  const struct {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // 1023.999 rounds up but stays in KiB
      {1048576, "1.0 MiB"},
      {uint64_t{1} << 30, "1.0 GiB"},
      {uint64_t{1} << 40, "1.0 TiB"},
      {uint64_t{1} << 50, "1024.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const auto& c : cases) {
    char buf[32];
    EXPECT_EQ(format_size(c.n, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, c.text) << c.n;
  }
}

TEST(Support, FormatSizeCutsToBuffer) {
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  format_size(uint64_t{1} << 50, buf, 5);
  EXPECT_STREQ(buf, "1024");
  EXPECT_EQ(buf[5], 'Z');
}

TEST(Support, AllocationOfZeroBytesIsDistinctBlock) {
  void* a = must_alloc(0);
  void* b = must_alloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  void* c = must_realloc(nullptr, 0);
  ASSERT_NE(c, nullptr);
  c = must_realloc(c, 100);
  std::memset(c, 7, 100);
  c = must_realloc(c, 0);
  EXPECT_NE(c, nullptr);
  std::free(a);
  std::free(b);
  std::free(c);
}

TEST(Support, ReallocKeepsContents) {
  char* p = static_cast<char*>(must_alloc(4));
  std::memcpy(p, "abcd", 4);
  p = static_cast<char*>(must_realloc(p, 1 << 20));
  EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
  std::free(p);
}

TEST(Support, Strdup) {
  const char text[] = "a b\tc";
  char* copy = must_strdup(text);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, text);
  std::free(copy);
  char* empty = must_strdup("");
  EXPECT_STREQ(empty, "");
  std::free(empty);
}

TEST(SupportDeathTest, OutOfMemoryExitsTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        program_name = "kesto_heal";
        die_out_of_memory();
      },
      testing::ExitedWithCode(2), "^kesto_heal: out of memory\n$");
}

#if !defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer an impossible request is reported by the sanitizer
// itself, so the exhaustion path is only exercised in the normal build.
TEST(SupportDeathTest, ImpossibleAllocationExitsTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(must_alloc(SIZE_MAX - 16), testing::ExitedWithCode(2), "^kesto: out of memory\n$");
  void* small = must_alloc(16);
  EXPECT_EXIT(must_realloc(small, SIZE_MAX - 16), testing::ExitedWithCode(2),
              "^kesto: out of memory\n$");
  std::free(small);
}
#endif

// Runs the path cases from inside a fresh temporary directory, restoring the
// working directory afterwards.
class CanonicalPath : public testing::Test {
 protected:
  void SetUp() override {
    char* old = getcwd(nullptr, 0);
    ASSERT_NE(old, nullptr);
    old_cwd_ = old;
    std::free(old);
    std::string dir = testing::TempDir() + "kesto_canon_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    char* here = getcwd(nullptr, 0);  // the directory as the system names it
    ASSERT_NE(here, nullptr);
    cwd_ = here;
    std::free(here);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    unlink((dir_ + "/link").c_str());
    rmdir((dir_ + "/real/sub").c_str());
    rmdir((dir_ + "/real").c_str());
    rmdir(dir_.c_str());
  }
  std::string canon(const char* path) {
    char* c = canonical_path(path);
    if (c == nullptr) return "<null>";
    std::string s(c);
    std::free(c);
    return s;
  }
  std::string old_cwd_, dir_, cwd_;
};

TEST_F(CanonicalPath, LexicalResolution) {
  const std::string up = cwd_.substr(0, cwd_.rfind('/'));
  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/./b/../c", "/a/c"},
      {"//a///b//", "/a/b"},
      {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"x.kesto", cwd_ + "/x.kesto"},
      {"./x.kesto", cwd_ + "/x.kesto"},
      {".", cwd_},
      {"sub//./dir/../x", cwd_ + "/sub/x"},
      {"../x", up + "/x"},
      {"no/such/dir/file", cwd_ + "/no/such/dir/file"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.path), c.expected) << c.path;
}

TEST_F(CanonicalPath, SymbolicLinksAreNotFollowed) {
  ASSERT_EQ(mkdir("real", 0700), 0);
  ASSERT_EQ(mkdir("real/sub", 0700), 0);
  ASSERT_EQ(symlink("real/sub", "link"), 0);
  // Followed, link/.. would be real; lexically it is the directory itself.
  EXPECT_EQ(canon("link/../a.kesto"), cwd_ + "/a.kesto");
  EXPECT_EQ(canon("link/a.kesto"), cwd_ + "/link/a.kesto");
}

TEST_F(CanonicalPath, TooLongPathKeepsLastComponent) {
  // The whole path does not fit the path-length limit: the directory part is
  // resolved and the last component is appended unchanged.
  const std::string name(PATH_MAX + 10, 'n');
  EXPECT_EQ(canon(("/a/../b//" + name).c_str()), "/b/" + name);
  EXPECT_EQ(canon(("d/./" + name).c_str()), cwd_ + "/d/" + name);
  // Without a usable "/" the path comes back unchanged.
  EXPECT_EQ(canon(name.c_str()), name);
  EXPECT_EQ(canon(("/" + name).c_str()), "/" + name);
}

// The fallback for an over-long path gives up one trailing component at a
// time.  A path from the command line can have tens of thousands of them, so
// the walk must not take stack in proportion to their number: here it runs
// on a thread with a 64 KiB stack, in a child process so that an overflow
// fails this test alone.
TEST_F(CanonicalPath, ManyComponentsBeyondTheLimitNeedLittleStack) {
  std::string tail;
  for (int i = 0; i < 3000; ++i) tail += "c/";
  tail += "./x";
  struct Job {
    std::string path, expected, got;
  } job{"/a/../b/./" + tail, "/b/" + tail, ""};
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        pthread_t thread;
        auto body = [](void* arg) -> void* {
          Job* j = static_cast<Job*>(arg);
          char* c = canonical_path(j->path.c_str());
          j->got = c != nullptr ? c : "<null>";
          std::free(c);
          return nullptr;
        };
        if (pthread_create(&thread, &attr, body, &job) != 0) std::exit(2);
        pthread_join(thread, nullptr);
        std::exit(job.got == job.expected ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Support, CanonicalPathOfNullIsNull) { EXPECT_EQ(canonical_path(nullptr), nullptr); }

}  // namespace

namespace {

// Captured text keeps its streams and order, nests, and replays byte for
// byte: into an installed capture as the same pieces, and to the real
// streams with standard output flushed before each piece of standard error.
TEST(Support, MessageCaptureReplaysInOrder) {
  CapturedMessages outer;
  CapturedMessages inner;
  {
    MessageCapture a(&outer);
    print_out("o%d\n", 1);
    print_out("%s\n", std::string(300, 'x').c_str());  // longer than the small buffer
    {
      MessageCapture b(&inner);
      print_err("inner\n");
    }
    print_err("e%d\n", 1);
    print_out("o%d\n", 2);
  }
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].stream, 2);
  EXPECT_EQ(inner[0].text, "inner\n");
  ASSERT_EQ(outer.size(), 3u);
  EXPECT_EQ(outer[0].stream, 1);
  EXPECT_EQ(outer[0].text, "o1\n" + std::string(300, 'x') + "\n");
  EXPECT_EQ(outer[1].stream, 2);
  EXPECT_EQ(outer[1].text, "e1\n");
  EXPECT_EQ(outer[2].text, "o2\n");

  CapturedMessages again;
  {
    MessageCapture c(&again);
    replay_messages(outer);
  }
  ASSERT_EQ(again.size(), outer.size());
  for (size_t i = 0; i < outer.size(); ++i) {
    EXPECT_EQ(again[i].stream, outer[i].stream);
    EXPECT_EQ(again[i].text, outer[i].text);
  }

  // To the real streams, both on one pipe, standard output fully buffered.
  EXPECT_EQ(fixture::output_of_child([&] { replay_messages(outer); }),
            "o1\n" + std::string(300, 'x') + "\ne1\no2\n");
}

}  // namespace
