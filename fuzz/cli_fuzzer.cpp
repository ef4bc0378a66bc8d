// The command line over arbitrary argument vectors: the input is split at
// NUL bytes into arguments.  parse_heal_args is compared with a reference
// reading of the argument rules written here (with its own number parsing),
// parse_poly_arg with a reference of the id rules, and selector_matches with
// a reference of the prefix rule; every option value must point into argv.
#include <string>
#include <vector>

#include "archive/support.h"
#include "bch/registry.h"
#include "fuzz/fuzz_support.h"
#include "heal/cli.h"

namespace {

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Leading white space and sign, then digits of the base (with an optional
// 0x prefix in base 16); false unless the whole text is consumed, or when
// nothing was read.  The value saturates far above any valid id.
bool read_number(const char* s, int base, long long* value) {
  while (space(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  auto digit = [base](char c) -> int {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    return d < base ? d : -1;
  };
  if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit(s[2]) >= 0) s += 2;
  if (digit(*s) < 0) return false;
  long long v = 0;
  for (; digit(*s) >= 0; ++s) v = v > (1ll << 40) ? v : v * base + digit(*s);
  *value = negative ? -v : v;
  return *s == '\0';
}

const BchPoly* reference_poly(const char* text) {
  if (text[0] == '\0') return nullptr;
  long long v = 0;
  bool ok;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (text[2] == '\0') return nullptr;
    ok = read_number(text + 2, 16, &v);
  } else {
    const bool hex = std::string(text).find_first_of("abcdefABCDEF") != std::string::npos;
    ok = read_number(text, hex ? 16 : 10, &v);
  }
  if (!ok || v < 1 || v > 0x52) return nullptr;
  return &PolyRegistry[static_cast<size_t>(v - 1)];
}

// The level as atoi reads it: -1 when outside 0..7.
int reference_level(const char* s) {
  while (space(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = v > 100 ? v : v * 10 + (*s - '0');
  if (negative && v != 0) return -1;
  return v <= 7 ? static_cast<int>(v) : -1;
}

bool starts(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

struct Expected {
  int rc = 0;
  const char* archive = nullptr;
  int level = -1;
  const BchPoly* poly = nullptr;
  const char* output = nullptr;
  int first_selector = -1;
};

Expected reference_parse(int argc, char* const* argv) {
  Expected e;
  if (argc < 2) return e.rc = 1, e;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "-e") || !std::strcmp(a, "--ecc") || !std::strcmp(a, "--rs")) {
      if (i + 1 >= argc) return e.rc = 1, e;
      e.level = reference_level(argv[++i]);
      if (e.level < 0) return e.rc = 1, e;
    } else if (starts(a, "-e")) {
      e.level = reference_level(a + 2);
      if (e.level < 0) return e.rc = 1, e;
    } else if (starts(a, "poly=") || starts(a, "-poly=") || starts(a, "--poly=")) {
      e.poly = reference_poly(std::strchr(a, '=') + 1);
      if (e.poly == nullptr) return e.rc = 1, e;
    } else if (!std::strcmp(a, "-o")) {
      if (i + 1 >= argc) return e.rc = 1, e;
      e.output = argv[++i];
    } else if (starts(a, "-o=")) {
      if (a[3] == '\0') return e.rc = 1, e;
      e.output = a + 3;
    } else if (starts(a, "-o")) {
      e.output = a + 2;
    } else if (a[0] == '-' && a[1] != '\0') {
      return e.rc = 1, e;
    } else if (e.archive == nullptr) {
      e.archive = a;
    } else {
      e.first_selector = i;
      break;
    }
  }
  if (e.archive == nullptr) e.rc = 1;
  return e;
}

bool reference_match(const std::string& selector, const std::string& name) {
  size_t n = selector.size();
  while (n > 0 && selector[n - 1] == '/') --n;
  if (n == 0) return true;
  return name.compare(0, n, selector, 0, n) == 0 && (name.size() == n || name[n] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  program_name = "kesto_heal";
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (args.size() < 64 && !current.empty()) args.push_back(current);

  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  HealOptions opts;
  std::memset(&opts, 0x5a, sizeof opts);
  const int rc = parse_heal_args(argc, argv.data(), &opts);
  const Expected e = reference_parse(argc, argv.data());
  FUZZ_CHECK(rc == e.rc, "parse_heal_args gave %d, the rules %d", rc, e.rc);
  if (rc == 0) {
    FUZZ_CHECK(opts.archive_path == e.archive, "archive path");
    FUZZ_CHECK(opts.level == e.level, "level %d, not %d", opts.level, e.level);
    FUZZ_CHECK(opts.poly == e.poly, "pinned polynomial");
    FUZZ_CHECK(opts.output_path == e.output, "output path");
    if (e.first_selector < 0) {
      FUZZ_CHECK(opts.selector_count == 0, "selectors without a second positional");
    } else {
      FUZZ_CHECK(opts.selectors == argv.data() + e.first_selector &&
                     opts.selector_count == argc - e.first_selector,
                 "selectors");
    }
  }

  // Every argument as a polynomial value, and pairs of arguments as a
  // selector and a name.
  for (int i = 0; i < argc; ++i) {
    FUZZ_CHECK(parse_poly_arg(argv[i]) == reference_poly(argv[i]), "poly value '%s'", argv[i]);
    if (i + 1 < argc) {
      FUZZ_CHECK(selector_matches(argv[i], argv[i + 1]) == reference_match(args[i], args[i + 1]),
                 "selector '%s' on '%s'", argv[i], argv[i + 1]);
    }
  }
  if (argc > 0) {
    bool any = argc == 1;
    for (int i = 1; i < argc; ++i) any = any || reference_match(args[i], args[0]);
    FUZZ_CHECK(entry_selected(argv[0], argv.data() + 1, argc - 1) == any, "entry_selected");
  }
  return 0;
}
