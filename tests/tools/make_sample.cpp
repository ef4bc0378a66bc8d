// Writes a small sample archive for the demo: a few entries, compressed and
// not, under several protection levels, and with --damage a few bit errors
// that the heal tool can correct.  Prints what it made.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/checksum.h"
#include "support/fixture.h"

int main(int argc, char** argv) {
  if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--damage") != 0) || argc > 3) {
    std::fprintf(stderr, "usage: %s <output.kesto> [--damage]\n", argv[0]);
    return 1;
  }
  crc32_init();
  std::vector<fixture::Entry> entries(5);
  entries[0].name = "docs/guide.txt";
  entries[0].data = fixture::text_like(20000, 1);
  entries[0].compression = 6;
  entries[0].poly_id = 0x002c;  // m=16, t=8
  entries[1].name = "photos/raw.bin";
  entries[1].data = fixture::pseudo_random(50000, 2);
  entries[1].poly_id = 0x0038;  // m=18, t=8
  entries[2].name = "notes/todo.txt";
  entries[2].data = fixture::text_like(800, 3);
  entries[2].poly_id = 0x0001;  // m=7, t=1: many small codewords
  entries[3].name = "config/settings.ini";
  entries[3].data = fixture::text_like(300, 4);
  entries[3].compression = 9;
  entries[3].poly_id = 0x0016;  // m=12, t=32
  entries[4].name = "logs/unprotected.log";
  entries[4].data = fixture::text_like(2000, 5);
  entries[4].compression = 3;  // no BCH layer

  fixture::Built built = fixture::build_archive(entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    const fixture::Placed& p = built.entries[i];
    char protection[64] = "no BCH layer";
    if (p.poly != nullptr)
      std::snprintf(protection, sizeof protection, "BCH %04x (m=%u, t=%u)", unsigned{p.poly->id},
                    unsigned{p.poly->m}, unsigned{p.poly->t});
    std::printf("  %-22s %6zu bytes, %s, stored %llu B, %s\n", entries[i].name.c_str(),
                entries[i].data.size(), entries[i].compression ? "lzip" : "raw ",
                static_cast<unsigned long long>(p.stored_size), protection);
  }
  if (argc == 3) {
    fixture::flip_per_codeword(built.bytes, built.entries[0], 5);   // 5 bits, t = 8
    fixture::flip_per_codeword(built.bytes, built.entries[1], 2);   // 2 bits per codeword
    fixture::flip_bit(built.bytes, built.entries[2], 0, 3);         // one bit in two codewords
    fixture::flip_bit(built.bytes, built.entries[2], 100, 6);
    std::printf("  damaged: 5 bits in docs/guide.txt, 2 per codeword in photos/raw.bin, "
                "2 in notes/todo.txt\n");
  }
  fixture::write_file(argv[1], built.bytes);
  return 0;
}
