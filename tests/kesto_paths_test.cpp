// The lexical cleaning that both the stored names and the extraction paths
// go through: "." and empty components dropped, ".." and absolute refused.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kesto/paths.h"

namespace {

TEST(KestoPaths, CleanRelativePath) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  const Case cases[] = {
      {"a/./b//c/", "a/b/c"}, {".", ""},           {"./", ""},           {".//.", ""},
      {"...", "..."},         {"..x/y", "..x/y"},  {"a/.b", "a/.b"},     {"x..", "x.."},
      {"..", nullptr},        {"../a", nullptr},   {"a/..", nullptr},    {"a//..//b", nullptr},
      {"/a", nullptr},        {"//a", nullptr},    {"a/../../etc", nullptr},
  };
  for (const Case& c : cases) {
    char* got = clean_relative_path(c.in);
    if (c.out == nullptr) {
      EXPECT_EQ(got, nullptr) << c.in;
    } else {
      ASSERT_NE(got, nullptr) << c.in;
      EXPECT_EQ(std::string(got), c.out) << c.in;
    }
    std::free(got);
  }
}

}  // namespace
