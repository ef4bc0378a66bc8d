// The command line of kesto_heal: valid parses in-process, every error through
// the real executable (exit status and the exact bytes on standard error).

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heal/cli.h"
#include "support/fixture.h"

namespace {

// The usage text as the tool must print it, the em dash of line 14 typed here
// as a literal UTF-8 character.
std::string usage_for(const std::string& command) {
  // The command goes in exactly as given, so a name with a directory or a blank in it must come
  // back unchanged in the usage line.
  return "usage: " + command +
         " <archive.kesto> [-e <level>] [poly=<id>] [-o <output.kesto>] [selector...]\n"
         "  Strip the BCH error correction from each entry and reapply a\n"
         "  new one. The compressed blob is never touched, so the\n"
         "  data is unchanged.\n"
         "  -e <level>  new BCH level: 0=none, 1->t=1, 2->t=2, 3->t=4,\n"
         "              4->t=8 (default for new archives), 5->t=16,\n"
         "              6->t=32, 7->t=32. Auto-picks the most efficient\n"
         "              poly per blob. -e 0 strips the ECC entirely.\n"
         "  poly=<id>   pin one BCH polynomial by id, hex (poly=003a)\n"
         "              or decimal (poly=58); overrides -e.\n"
         "  -o <file>   write the healed archive to <file> instead of\n"
         "              healing in place (the original is untouched).\n"
         "  With neither -e nor poly=, each entry is re-encoded with\n"
         "  the same poly and t it already has — a pure heal pass that\n"
         "  corrects bit errors up to t. The archive must not be\n"
         "  mounted while healing.\n";
}

using ToolResult = fixture::RunResult;

// Runs the executable with argv[0] = command and the given arguments.
ToolResult run_tool(const std::string& command, const std::vector<std::string>& args) {
  std::vector<std::string> argv{KESTO_HEAL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  fixture::RunOptions options;
  // The name the tool sees as argv[0] is set apart from the file that is executed. Without this
  // the expected usage text could not carry a name of the test's own choice.
  options.argv0 = command;
  return fixture::run_program(argv, options);
}

// Parses args (the command name is prepended) in-process.
struct Parsed {
  // Zero on success. The other members mean something to a test only after this has been checked.
  int result;
  HealOptions opts;
  // Owns the characters that argv points at and, through argv, those that opts points at. Keep the
  // Parsed alive while opts is read, and don't copy it: the copied pointers would still lead into
  // the first object.
  std::vector<std::string> storage;
  std::vector<char*> argv;
};

// Builds an argument vector shaped like the one main receives and parses it. For {"a.kesto", "-e",
// "3"} storage holds 4 strings, so the count passed is 4, while argv holds 5 pointers with the
// closing null.
void parse(const std::vector<std::string>& args, Parsed* p) {
  p->storage.assign(1, "kesto_heal");
  p->storage.insert(p->storage.end(), args.begin(), args.end());
  p->argv.clear();
  // Pointers are taken only once storage is complete. Adding a string later could reallocate the
  // vector and leave the earlier pointers dangling.
  for (std::string& s : p->storage) p->argv.push_back(s.data());
  p->argv.push_back(nullptr);
  p->result = parse_heal_args(static_cast<int>(p->storage.size()), p->argv.data(), &p->opts);
}

struct ValidCase {
  std::vector<std::string> args;
  const char* archive;
  // -1 when no level was given. 0 cannot mark that, because it is a real level that strips the
  // protection.
  int level;
  unsigned poly;  // 0: none pinned
  const char* output;
  std::vector<std::string> selectors;
};

TEST(HealCli, ValidCommandLines) {
  // A poly value is read as decimal if it can be and as hex otherwise: "58" is 0x3a, "003a" is hex
  // for its letter, and "0052" is decimal 52, so 0x34, while "0x52" stays 0x52. An attached "="
  // belongs to the value for -e, so "-e=3" reads as level 0, but "-o=out" drops it.
  const std::vector<ValidCase> cases = {
      {{"a.kesto"}, "a.kesto", -1, 0, nullptr, {}},
      {{"a.kesto", "-e", "3"}, "a.kesto", 3, 0, nullptr, {}},
      {{"-e4", "a.kesto"}, "a.kesto", 4, 0, nullptr, {}},
      {{"a", "--ecc", "2"}, "a", 2, 0, nullptr, {}},
      {{"a", "--rs", " +6"}, "a", 6, 0, nullptr, {}},
      {{"a", "-e", "7z"}, "a", 7, 0, nullptr, {}},
      // Level text without leading digits reads as 0.
      {{"a", "-e", "x"}, "a", 0, 0, nullptr, {}},
      {{"a", "-ex"}, "a", 0, 0, nullptr, {}},
      {{"a", "-e=3"}, "a", 0, 0, nullptr, {}},
      {{"a", "-e", "2", "-e", "5"}, "a", 5, 0, nullptr, {}},
      {{"a", "poly=58"}, "a", -1, 0x3a, nullptr, {}},
      {{"a", "poly=003a"}, "a", -1, 0x3a, nullptr, {}},
      {{"a", "poly=0x3A"}, "a", -1, 0x3a, nullptr, {}},
      {{"a", "--poly=3a"}, "a", -1, 0x3a, nullptr, {}},
      {{"a", "-poly=0x52"}, "a", -1, 0x52, nullptr, {}},
      {{"a", "poly=0052"}, "a", -1, 0x34, nullptr, {}},
      {{"a", "poly=0x3a", "poly=1"}, "a", -1, 0x01, nullptr, {}},
      // Both are kept; the pinned polynomial wins later, whatever the order.
      {{"a", "-e", "3", "poly=5"}, "a", 3, 0x05, nullptr, {}},
      {{"poly=5", "-e", "3", "a"}, "a", 3, 0x05, nullptr, {}},
      {{"a", "-o", "x", "-o", "y"}, "a", -1, 0, "y", {}},
      {{"-o", "out", "a"}, "a", -1, 0, "out", {}},
      {{"a", "-o=out"}, "a", -1, 0, "out", {}},
      {{"a", "-o=-"}, "a", -1, 0, "-", {}},
      {{"a", "-oout.kesto"}, "a", -1, 0, "out.kesto", {}},
      {{"-"}, "-", -1, 0, nullptr, {}},
      {{"a", "-"}, "a", -1, 0, nullptr, {"-"}},
      // Everything from the second positional argument on is a selector.
      {{"a.kesto", "sel", "-o", "out.kesto"}, "a.kesto", -1, 0, nullptr, {"sel", "-o", "out.kesto"}},
      {{"a.kesto", "docs", "-e", "3"}, "a.kesto", -1, 0, nullptr, {"docs", "-e", "3"}},
      {{"a.kesto", "docs", "-x", "poly=zz"}, "a.kesto", -1, 0, nullptr, {"docs", "-x", "poly=zz"}},
  };
  for (const ValidCase& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " [" + a + "]";
    // Brackets around each argument keep blanks visible in a failure report, as in " [a] [--rs] [
    // +6]".
    SCOPED_TRACE(line);
    Parsed p;
    parse(c.args, &p);
    ASSERT_EQ(p.result, 0);
    EXPECT_STREQ(p.opts.archive_path, c.archive);
    EXPECT_EQ(p.opts.level, c.level);
    // The table's 0 stands for a null pointer in the options, not for a polynomial with id 0.
    if (c.poly == 0) {
      EXPECT_EQ(p.opts.poly, nullptr);
    } else {
      ASSERT_NE(p.opts.poly, nullptr);
      EXPECT_EQ(p.opts.poly->id, c.poly);
    }
    // EXPECT_STREQ takes two null pointers as equal and a null against a string as a failure, so
    // cases without an output file need no branch of their own.
    EXPECT_STREQ(p.opts.output_path, c.output);
    // This has to stop the test on a mismatch, since the loop below indexes the parsed selectors
    // by the expected count.
    ASSERT_EQ(p.opts.selector_count, static_cast<int>(c.selectors.size()));
    for (size_t i = 0; i < c.selectors.size(); ++i)
      EXPECT_STREQ(p.opts.selectors[i], c.selectors[i].c_str());
  }
}

// Compares addresses, not text: the parser hands out positions in the caller's argv and makes no
// copies, so argv must outlive the options.
TEST(HealCli, OptionValuesPointIntoArgv) {
  Parsed p;
  parse({"a.kesto", "-oout", "sel"}, &p);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.opts.archive_path, p.argv[1]);
  // The value of "-oout" begins two characters into its own argument, after "-o".
  EXPECT_EQ(p.opts.output_path, p.argv[2] + 2);
  // The selectors are the tail of argv itself: index 0 is the command, 1 the archive, 2 the
  // option, and 3 the first selector.
  EXPECT_EQ(p.opts.selectors, p.argv.data() + 3);
}

// With a count of 0 there is not even a command name, and argv[0] is null. The parser must still
// print a usage text and return 1.
TEST(HealCli, EmptyArgumentVectorPrintsUsage) {
  char* argv[] = {nullptr};
  HealOptions opts;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_heal_args(0, argv, &opts), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(err.rfind("usage: ", 0), 0u);
}

TEST(HealCli, PolyArgument) {
  // Leading blanks and a plus sign are accepted, and "0x" or "0X" forces hex. "82" is the highest
  // id, 0x52, written in decimal.
  const std::vector<std::pair<const char*, unsigned>> accepted = {
      {"58", 0x3a},   {"003a", 0x3a}, {"0x3A", 0x3a}, {"0X3a", 0x3a}, {"3A", 0x3a},
      {" 58", 0x3a},  {"+58", 0x3a},  {"\t3a", 0x3a}, {"0052", 0x34}, {"0x52", 0x52},
      {"1", 0x01},    {"0x0001", 1},  {"82", 0x52},
  };
  for (const auto& [text, id] : accepted) {
    SCOPED_TRACE(text);
    const BchPoly* poly = parse_poly_arg(text);
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->id, id);
  }
  // Just past the range are "83" and "0x53". "0x10001" would become the valid id 1 if it were cut
  // to 16 bits before the range check. Blanks are refused after the number though they are allowed
  // before it.
  const char* refused[] = {"",      "0x",   "0X",         "83",      "0",     "-1",   "3g",
                           "58 ",   "0x53", "0x53000000", "-0x1",    "0xg",   "ff",   "0x  ",
                           " ",     "+",    "-3a",        "65536",   "0x10001",
                           "99999999999999999999999"};
  for (const char* text : refused) {
    SCOPED_TRACE(std::string("[") + text + "]");
    EXPECT_EQ(parse_poly_arg(text), nullptr);
  }
}

TEST(HealCli, SelectorMatches) {
  struct Case {
    const char* selector;
    const char* name;
    bool match;
  };
  // Trailing slashes of the selector don't count, and what remains must equal the name or be
  // followed in it by a slash. So "docs" takes "docs/a.txt" but not "docs2/a.txt", and a selector
  // of slashes alone becomes empty and takes everything.
  const Case cases[] = {
      {"docs", "docs", true},          {"docs/", "docs", true},       {"docs", "docs/a.txt", true},
      {"docs/", "docs/a.txt", true},   {"docs//", "docs/a", true},    {"docs", "docs2/a.txt", false},
      {"docs/", "docs2", false},       {"a/b", "a/b/c", true},        {"a/b", "a/bc", false},
      {"a/b", "a", false},             {"Docs", "docs", false},       {"", "anything", true},
      {"/", "x/y", true},              {"///", "x", true},            {"docs", "", false},
      {"a/b/", "a/b//c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " vs " + c.name);
    EXPECT_EQ(selector_matches(c.selector, c.name), c.match);
  }
}

TEST(HealCli, EntrySelected) {
  // Arrays, not literals, because the selector list is made of non-const char pointers.
  char s_other[] = "other", s_docs[] = "docs/", s_root[] = "/";
  char* none[] = {nullptr};
  char* two[] = {s_other, s_docs};
  char* root[] = {s_root};
  // No selectors at all means that the entry is selected.
  EXPECT_TRUE(entry_selected("x", none, 0));
  EXPECT_TRUE(entry_selected("docs/a", two, 2));
  EXPECT_TRUE(entry_selected("other", two, 2));
  EXPECT_FALSE(entry_selected("others", two, 2));
  // The count limits the list, not a closing null: with 1, only "other" is looked at and "docs/"
  // has no effect.
  EXPECT_FALSE(entry_selected("docs/a", two, 1));
  EXPECT_TRUE(entry_selected("any/name", root, 1));
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;  // after "kesto_heal: "; empty for the usage text alone
  // Whether the usage text follows the message.
  bool usage;
};

TEST(HealCliTool, ErrorsExitOneWithExactMessage) {
  // Starts with the closing quote, so each case puts the refused text in front of it. An empty
  // value gives two quotes side by side.
  const std::string poly_tail = "' (want an id 0001..0052, hex or decimal)\n";
  // 4294967300 is 2^32 + 4 and would pass as level 4 if it were narrowed to 32 bits before the
  // range check. "poly=a=b" is split at its first "=", and a missing level is reported under -e
  // even when --ecc or --rs was typed.
  const std::vector<ErrorCase> cases = {
      {{}, "", true},
      {{"-o", "out"}, "", true},
      {{"-e", "3"}, "", true},
      {{"-e"}, "-e needs a level 0..7\n", false},
      {{"a", "--ecc"}, "-e needs a level 0..7\n", false},
      {{"a", "--rs"}, "-e needs a level 0..7\n", false},
      {{"a", "-e", "8"}, "BCH level must be 0..7\n", false},
      {{"a", "-e", "-1"}, "BCH level must be 0..7\n", false},
      {{"-e9", "a"}, "BCH level must be 0..7\n", false},
      {{"a", "-e", "4294967300"}, "BCH level must be 0..7\n", false},
      {{"a", "poly="}, "unknown BCH polynomial '" + poly_tail, false},
      {{"a", "poly=0x"}, "unknown BCH polynomial '0x" + poly_tail, false},
      {{"a", "poly=83"}, "unknown BCH polynomial '83" + poly_tail, false},
      {{"a", "poly=0"}, "unknown BCH polynomial '0" + poly_tail, false},
      {{"a", "poly=-1"}, "unknown BCH polynomial '-1" + poly_tail, false},
      {{"a", "--poly=0x53"}, "unknown BCH polynomial '0x53" + poly_tail, false},
      {{"-poly=3g", "a"}, "unknown BCH polynomial '3g" + poly_tail, false},
      {{"a", "poly=a=b"}, "unknown BCH polynomial 'a=b" + poly_tail, false},
      {{"a", "-o"}, "-o needs an output file\n", false},
      {{"a", "-o="}, "-o needs an output file\n", false},
      {{"a", "--ecc=3"}, "unknown option --ecc=3\n", true},
      {{"-x"}, "unknown option -x\n", true},
      {{"a", "--"}, "unknown option --\n", true},
      {{"a", "-O", "b"}, "unknown option -O\n", true},
      // The first error ends the run.
      {{"a", "-x", "-e", "9"}, "unknown option -x\n", true},
      {{"a", "-e", "9", "-x"}, "BCH level must be 0..7\n", false},
  };
  // The directory and the blank show that the usage line repeats argv[0], while error messages
  // keep the fixed prefix "kesto_heal: ".
  const std::string command = "./some dir/kh";
  for (const ErrorCase& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE(line);
    const ToolResult r = run_tool(command, c.args);
    std::string expected;
    if (!c.message.empty()) expected = "kesto_heal: " + c.message;
    // The usage text comes after the message, and both go to standard error, so standard output
    // must stay empty.
    if (c.usage) expected += usage_for(command);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
  }
}

TEST(HealCliTool, UsageHasSixteenLinesAndUtf8EmDash) {
  const ToolResult r = run_tool("kesto_heal", {});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 16u);
  // getline gives the same last line with or without a final newline, so the newline is checked
  // separately.
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_NE(lines[13].find("has \xe2\x80\x94 a pure"), std::string::npos);
}

}  // namespace
