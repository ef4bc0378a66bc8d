// The bash completion of the three tools, run by bash with the
// bash-completion framework it is written for.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

constexpr const char* FRAMEWORK = "/usr/share/bash-completion/bash_completion";

// What the completion function offers for the words typed (the last one
// being completed), one line per case.
std::string complete(const std::vector<std::vector<std::string>>& cases) {
  std::string script = std::string("source ") + FRAMEWORK + "\nsource " + KESTO_SOURCE_DIR +
                       "/completion/kesto.bash\n"
                       "c() { local f=$1; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($#-1));"
                       " COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}; COMPREPLY=(); $f;"
                       " echo \"${COMPREPLY[*]}\"; }\n";
  for (const auto& words : cases) {
    script += "c _" + words[0];
    for (const std::string& w : words) script += " '" + w + "'";
    script += "\n";
  }
  const fixture::RunResult r = fixture::run_program({"bash", "-c", script});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(KestoCompletion, OffersTheOptionsOfTheModeTyped) {
  if (!fixture::file_exists(FRAMEWORK)) GTEST_SKIP() << "bash-completion is not installed";
  EXPECT_EQ(complete({{"kesto", "--pro"},
                      {"kesto", "-t", "a.kesto", "--j"},
                      {"kesto", "-x", "a.kesto", "--no-s"},
                      {"kesto", "-c", "a.kesto", "--ex"},
                      {"kesto", "-T", "a.kesto", "--n"},
                      {"kesto", "-c", "a.kesto", "-e", ""},
                      {"kesto_heal", "a.kesto", "-e", ""},
                      {"kesto_mount", "--v"}}),
            "--protect\n"
            "--json\n"
            "--no-same-owner\n"
            "--exclude --exclude-from\n"
            "\n"
            "0 1 2 3 4 5 6 7\n"
            "0 1 2 3 4 5 6 7\n"
            "--version\n");
}

}  // namespace
