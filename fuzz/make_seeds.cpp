// Writes the seed corpora of the fuzz targets: make_seeds <corpus dir>.
// Archives of every kind the fixture writer makes (stored, compressed by the
// library and by the lzip program, with and without a BCH layer of several
// codes, passthrough, reserved flag bits, empty blobs), damaged ones (bit
// errors within and beyond t, truncation, trailing bytes, old versions,
// refused names, hostile sizes), and small inputs for the other targets.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "archive/recovery.h"
#include "bch/encoder.h"
#include "bch/registry.h"
#include "mount_solid.h"
#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::Entry;

// The corpus directory. main sets it from the command line before it calls a generator, and put
// builds its paths on it.
std::string root;

// Writes one seed to root/target/name. mkdir makes a single level and its result is ignored, so a
// directory left by an earlier run does no harm. Two seeds of one target with the same name share
// a path, so names must differ within a target.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string dir = root + "/" + target;
  mkdir(dir.c_str(), 0755);
  fixture::write_file(dir + "/" + name, bytes);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Sets the four fields that nearly all seeds vary. Callers change the others (mode, flags,
// declared sizes) on the returned entry or through back() after pushing it.
Entry entry(const std::string& name, Bytes data, int compression, uint16_t poly) {
  Entry e;
  e.name = name;
  e.data = std::move(data);
  e.compression = compression;
  e.poly_id = poly;
  return e;
}

void archives() {
  std::vector<std::pair<std::string, std::vector<Entry>>> kinds;
  kinds.push_back({"empty", {}});
  kinds.push_back({"stored", {entry("a.txt", fixture::text_like(300, 1), 0, 0)}});
  kinds.push_back({"compressed", {entry("doc/b.txt", fixture::text_like(900, 2), 6, 0)}});
  {
    Entry e = entry("lzip/c.txt", fixture::text_like(700, 3), 9, 0x0005);
    e.member = fixture::lzip_member(e.data, 9);
    kinds.push_back({"lzip_member_ecc", {e}});
  }
  kinds.push_back({"ecc_t1", {entry("r.bin", fixture::pseudo_random(40, 4), 0, 0x0001)}});
  kinds.push_back({"ecc_t8", {entry("t8.txt", fixture::text_like(400, 5), 3, 0x000b)}});
  kinds.push_back({"ecc_t32_m16", {entry("big", fixture::pseudo_random(200, 6), 0, 0x003a)}});
  kinds.push_back({"ecc_empty_blob", {entry("nothing", {}, 0, 0x0002)}});
  {
    Entry p = entry("kept/as-is", fixture::pseudo_random(64, 7), 0, 0x0002);
    p.passthrough = true;
    p.extra_flags = 1u << 16 | 1u << 20;
    // No code is asked for here, yet the flag word has 0x0b in bits 8 to 15 and 0x0a in bits 24 to
    // 31, so a reader meets values in those bytes without a protected entry.
    Entry q = entry("stray-poly-bytes", fixture::pseudo_random(20, 8), 0, 0);
    q.extra_flags = 0x0a000b00u;
    kinds.push_back({"passthrough_reserved_bits", {p, q}});
  }
  {
    std::vector<Entry> mixed;
    mixed.push_back(entry("notes.txt", fixture::text_like(1200, 9), 6, 0x000b));
    mixed.push_back(entry("raw.bin", fixture::pseudo_random(100, 10), 0, 0x0001));
    mixed.push_back(entry("plain.bin", fixture::pseudo_random(90, 11), 0, 0));
    mixed.push_back(entry("empty", {}, 0, 0x0005));
    mixed.push_back(entry("dir/", {}, 0, 0));
    mixed.push_back(entry("a/./b/...", fixture::pseudo_random(10, 12), 0, 0x0013));
    kinds.push_back({"mixed", mixed});
  }

  for (const auto& [name, entries] : kinds) {
    const fixture::Built built = fixture::build_archive(entries, 0x1234);
    put("scan_fuzzer", name, built.bytes);
    put("heal_fuzzer", name, built.bytes);
    // Damaged copies of the protected ones: one bit per codeword (within t),
    // and t + 1 bits in the first codeword (beyond t).
    for (size_t i = 0; i < built.entries.size(); ++i) {
      // The index i serves both lists, so this relies on build_archive placing entries in the
      // order given.
      const fixture::Placed& p = built.entries[i];
      if (p.poly == nullptr || entries[i].passthrough) continue;
      Bytes within = built.bytes;
      fixture::flip_per_codeword(within, p);
      put("heal_fuzzer", name + "_bits_within_t", within);
      Bytes beyond = built.bytes;
      // Runs from 0 to t inclusive, hence t + 1 flips, most significant bit first. With t = 8,
      // bits 0 to 7 invert byte 0 and bit 8 is the top bit of byte 1. The second condition keeps
      // the flips inside the stored bytes of very short entries; an entry with no stored bytes
      // gets none.
      for (int b = 0; b <= p.poly->t && static_cast<uint64_t>(b) < 8 * p.stored_size; ++b)
        beyond[p.stored_offset + b / 8] ^= static_cast<uint8_t>(0x80u >> (b % 8));
      put("heal_fuzzer", name + "_bits_beyond_t", beyond);
      // One damaged entry per archive is enough, and a second would write to the same two file
      // names. In "mixed" the loop ends after notes.txt.
      break;
    }
    // For salvage: the first header damaged, and the archive header lost.
    if (built.entries.size() > 1) {
      Bytes broken = built.bytes;
      // The header's CRC-32 fills its bytes 76 to 79, so this changes the checksum itself and
      // leaves the fields it covers as they were.
      broken[built.entries[0].header_offset + 77] ^= 0x01;
      put("salvage_fuzzer", name + "_first_header_crc", broken);
      Bytes headless = built.bytes;
      // The archive header is the first 16 bytes; the first entry header follows at offset 16 and
      // stays whole.
      std::fill(headless.begin(), headless.begin() + 16, 0);
      put("salvage_fuzzer", name + "_no_archive_header", headless);
    }
    // An archive without entries is 18 bytes, the 16-byte header and a two-byte end mark, and is
    // left out here. Cutting three bytes from a longer one removes the end mark and the last byte
    // of the last entry.
    if (built.bytes.size() > 18) {
      Bytes cut(built.bytes.begin(), built.bytes.end() - 3);
      put("scan_fuzzer", name + "_truncated", cut);
      Bytes trailing = built.bytes;
      trailing.push_back(0);
      put("scan_fuzzer", name + "_trailing", trailing);
    }
  }

  // Hostile headers: sizes that do not fit, and names at the rule edges.
  {
    // Three declared sizes that contradict the bytes present: a blob size of 2^64 - 1 over 30
    // bytes, 60000 zeros that claim to unpack to 10, and 30 stored bytes that claim to hold no
    // data.
    Entry huge = entry("huge", fixture::pseudo_random(30, 13), 0, 0x0001);
    huge.blob_size = ~uint64_t{0};
    Entry bomb = entry("bomb", Bytes(60000, 0), 9, 0);
    bomb.data_size = 10;
    Entry zero = entry("zero", fixture::pseudo_random(30, 14), 0, 0);
    zero.data_size = 0;
    const Bytes hostile = fixture::build_archive({huge, bomb, zero}).bytes;
    put("heal_fuzzer", "hostile_sizes", hostile);
    put("scan_fuzzer", "hostile_sizes", hostile);
    Entry far = entry("far", {}, 0, 0);
    // The value is 2^64 - 6, chosen near the top so that adding it to an offset wraps. The stored
    // bytes start at 16 + 80 + 3 = 99, and 99 + 2^64 - 6 gives 93 in 64 bits, a position before
    // the data.
    far.stored_size = ~uint64_t{0} - 5;
    put("scan_fuzzer", "stored_size_near_2_64", fixture::build_archive({far}).bytes);
  }
  // The names contain slashes and so cannot serve as file names; a hash stands in for them.
  // std::hash is up to the standard library, so the file names may differ between builds. "a/..."
  // and "..b" contain two dots but have no ".." component, unlike their neighbours.
  for (const char* name : {"/abs", "..", "../up", "a/../b", "a/..", "a/...", "..b", ".", "x/."}) {
    put("scan_fuzzer", std::string("name_") + std::to_string(std::hash<std::string>{}(name) % 100000),
        fixture::build_archive({entry(name, text("n"), 0, 0)}).bytes);
  }
  // An archive stored as an entry of another, with the outer header broken.
  {
    const Bytes inner = fixture::build_archive({entry("in/a", fixture::text_like(200, 15), 0, 0),
                                                entry("in/b", fixture::pseudo_random(50, 16), 0, 0)})
                            .bytes;
    fixture::Built outer = fixture::build_archive(
        {entry("first", text("1"), 0, 0), entry("inner.kesto", inner, 0, 0), entry("last", text("2"), 0, 0)});
    // Byte 40 lies in the 76 bytes the header CRC covers, so the header of inner.kesto no longer
    // matches its checksum. The inner archive's own headers are untouched and remain there to be
    // found among the stored bytes.
    outer.bytes[outer.entries[1].header_offset + 40] ^= 0x08;
    put("salvage_fuzzer", "nested_outer_broken", outer.bytes);
  }
  // Protected archives for the record reader: whole, and with a zeroed block,
  // a lost metadata copy and a flipped bit; and the forms that write a record.
  {
    const fixture::Built built = fixture::build_archive({entry("p/a", fixture::pseudo_random(9000, 17), 0, 0),
                                                         entry("p/b", fixture::text_like(5000, 18), 0, 0)});
    char path[] = "/tmp/kesto-seed-XXXXXX";
    const int fd = mkstemp(path);
    // With the name gone at once, the file lives as long as the descriptor and nothing is left in
    // /tmp, whichever way the steps below end.
    unlink(path);
    std::vector<uint64_t> offsets;
    for (const auto& e : built.entries) offsets.push_back(e.header_offset);
    // Leaves out the two-byte end mark, because the recovery data goes between the last entry and
    // that mark. The mark is put back below, after the file has been read in again.
    const uint64_t covered = built.bytes.size() - 2;
    // If a step of this chain fails, the four seeds made from the protected archive are silently
    // missing; the two written after the close do not depend on it.
    if (fd >= 0 && pwrite(fd, built.bytes.data(), covered, 0) == static_cast<ssize_t>(covered) &&
        recovery_write(fd, covered, offsets, 10, 1700000000, 1) == 0) {
      // The size is asked of the file, since recovery_write has made it longer than covered by an
      // amount not known here.
      Bytes whole(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
      if (pread(fd, whole.data(), whole.size(), 0) == static_cast<ssize_t>(whole.size())) {
        whole.insert(whole.end(), {0, 0});
        // The leading 0 selects the form that carries a whole archive; the two written forms below
        // start with other values. It shifts the archive by one, which is why the offsets below
        // add 1.
        Bytes seed{0};
        seed.insert(seed.end(), whole.begin(), whole.end());
        put("recovery_fuzzer", "protected", seed);
        Bytes zeroed = seed;
        // Archive bytes 4096 to 8191. The data of p/a starts at 16 + 80 + 3 = 99 and is 9000 bytes
        // long, so the zeroed block falls wholly within it and touches no header.
        std::fill(zeroed.begin() + 1 + 4096, zeroed.begin() + 1 + 8192, 0);
        put("recovery_fuzzer", "protected_zeroed_block", zeroed);
        Bytes no_b = seed;
        // The last two of these 300 bytes are the end mark, which is zero already, so 298 bytes of
        // recovery data are lost.
        std::fill(no_b.end() - 300, no_b.end(), 0);
        put("recovery_fuzzer", "protected_copy_b_lost", no_b);
        Bytes flipped = seed;
        // Byte 200 after the covered part, hence in what recovery_write added and not in an entry.
        flipped[1 + covered + 200] ^= 0x10;
        put("recovery_fuzzer", "protected_metadata_bit", flipped);
      }
    }
    if (fd >= 0) close(fd);
    put("recovery_fuzzer", "write_and_zero", Bytes{1, 4, 0x40, 0x1f, 2, 0x10, 0, 0, 0, 0x40, 0, 0x30, 0x20, 0, 0, 1, 0});
    put("recovery_fuzzer", "write_and_flip", Bytes{3, 9, 0xff, 0x3f, 1, 0x55, 0x12, 0, 0, 0x0b, 0});
  }
  Bytes v4 = fixture::build_archive({}, 0, 4).bytes;
  put("scan_fuzzer", "version4", v4);
  put("scan_fuzzer", "version6", fixture::build_archive({}, 0, 6).bytes);
}

void codec_inputs() {
  // mode, poly index, then mode-specific bytes (see the targets).
  // Poly bytes of 0xe0 and above reach every code, the others m <= 16.
  const std::vector<uint8_t> polys = {0, 4, 10, 37, 57, 0xe8, 0xfd};
  // Seven codes times six modes gives 42 seeds. The filler is pseudo-random with a seed taken from
  // code and mode, so another run writes the same bytes.
  for (uint8_t p : polys) {
    for (uint8_t mode : {0, 1, 2, 3, 4, 5}) {
      Bytes in = {mode, p, 40, 0};
      // Bit 1 is set in modes 2 and 3, and those alone carry a flip count. It must agree with the
      // number of four-byte groups the next loop appends.
      if (mode & 2) in.push_back(3);  // flips
      for (int i = 0; i < 3; ++i) in.insert(in.end(), {static_cast<uint8_t>(i * 37), 1, 0, 0});
      const Bytes more = fixture::pseudo_random(48, p + mode);
      in.insert(in.end(), more.begin(), more.end());
      put("bch_decode_fuzzer", "m" + std::to_string(mode) + "_p" + std::to_string(p), in);
    }
  }
  for (uint8_t p = 0; p < 12; p += 3) {
    Bytes in = {1, p, 10, 16, 4};
    // Four two-byte values, 1, 12, 23 and 34, all different.
    for (int i = 0; i < 4; ++i) in.insert(in.end(), {static_cast<uint8_t>(i * 11 + 1), 0});
    const Bytes more = fixture::pseudo_random(16, p);
    in.insert(in.end(), more.begin(), more.end());
    put("candidates_fuzzer", "constructed_p" + std::to_string(p), in);
    Bytes raw = {0, p, 8, 16};
    const Bytes junk = fixture::pseudo_random(24, 100 + p);
    raw.insert(raw.end(), junk.begin(), junk.end());
    put("candidates_fuzzer", "raw_p" + std::to_string(p), raw);
  }

  for (int level : {0, 3, 9}) {
    const Bytes data = fixture::text_like(500, static_cast<uint32_t>(level));
    uint8_t* member = nullptr;
    uint64_t size = 0;
    // A level that fails to compress is passed over, and its two seeds are then missing.
    if (compress_blob(data.data(), data.size(), level, &member, &size) != 0) continue;
    Bytes in = {0, 0xf4, 0x01};  // limit 500
    in.insert(in.end(), member, member + size);
    std::free(member);
    put("decompress_fuzzer", "member_level" + std::to_string(level), in);
    // The limit is stored low byte first: 0xf4, 0x01 is 500, exactly the length of the text, and
    // 0xf3 makes it 499, one byte too few for the same member.
    Bytes tight = in;
    tight[1] = 0xf3;  // limit 499
    put("decompress_fuzzer", "member_over_limit" + std::to_string(level), tight);
  }
  {
    // A limit of 65535 against a small member that unpacks to 100000 bytes, so the output passes
    // the limit while input remains plausible.
    Bytes in = {0, 0xff, 0xff};
    const Bytes lz = fixture::lzip_member(Bytes(100000, 'a'), 9);
    in.insert(in.end(), lz.begin(), lz.end());
    put("decompress_fuzzer", "lzip_expands", in);
    Bytes c = {7};
    const Bytes t = fixture::text_like(200, 5);
    c.insert(c.end(), t.begin(), t.end());
    put("decompress_fuzzer", "compress_level3", c);
  }
}

// Ends each argument with a zero byte, the last one included: {"a", "b"} becomes a, 0, b, 0. An
// empty argument would thus still be visible as a lone zero.
Bytes joined(const std::vector<std::string>& args) {
  Bytes b;
  for (const std::string& a : args) {
    b.insert(b.end(), a.begin(), a.end());
    b.push_back(0);
  }
  return b;
}

void text_inputs() {
  // All but the last are command lines that start with the program name; the last is a plain list
  // of paths. Seeds are named by position, so inserting a line renames those after it.
  const std::vector<std::vector<std::string>> lines = {
      {"kesto_heal"},
      {"kesto_heal", "a.kesto"},
      {"kesto_heal", "a.kesto", "-e", "4", "poly=0x3A", "-o", "out.kesto", "docs", "-e", "3"},
      {"kesto_heal", "-e5", "--ecc", "x", "--rs", "7", "a.kesto", "-"},
      {"kesto_heal", "--poly=3a", "-poly=58", "poly=0052", "a.kesto", "docs/", "/"},
      {"kesto_heal", "a.kesto", "-o=", "b"},
      {"kesto_heal", "-oout", "-o=x", "a", "--ecc=3"},
      {"kesto_heal", "poly=", "poly=0x", "poly= 0x1f"},
      {"docs/a.txt", "docs", "docs/", "docs2", "a/b", "/"},
  };
  for (size_t i = 0; i < lines.size(); ++i)
    put("cli_fuzzer", "line" + std::to_string(i), joined(lines[i]));

  const std::vector<std::vector<std::string>> cmdlines = {
      {"kesto_mount", "-o", "allow_other", "-cache", "64", "poly=0x3a", "data.kesto", "/mnt/data"},
      {"/usr/local/bin/kesto_mount", "a.kesto", "mnt", "extra"},
      {"kesto_mount2", "a.kesto", "mnt"},
      {"kesto_mount", "-e", "4", "-f", "only-one"},
  };
  for (size_t i = 0; i < cmdlines.size(); ++i) {
    // The first byte selects the form: 0 for a command line, 1 for a single field and 2 for a
    // table in the two seeds below.
    Bytes b = {0};
    const Bytes c = joined(cmdlines[i]);
    b.insert(b.end(), c.begin(), c.end());
    put("mount_fuzzer", "cmdline" + std::to_string(i), b);
  }
  // Octal escapes as mount tables use them, then three awkward ones: one digit instead of three,
  // 777, which exceeds a byte, and a backslash at the very end.
  put("mount_fuzzer", "field", text("\x01/mnt/with\\040space\\011tab\\134\\0\\777x\\"));
  // A hex escape in C++ takes in all hex digits that follow, so the character after \x05 must not
  // be 0 to 9 or a to f; the k of kesto ends it.
  put("mount_fuzzer", "table",
      text("\x02\x05kesto/a/b"
           "/dev/vda / ext4 rw 0 0\n"
           "kesto_mount /mnt/kesto fuse.kesto_mount rw,nosuid 0 0\n"
           "kesto_mount /mnt/kes\\040to fuse.kesto_mount rw 0 0\n"
           "kesto_mount /mnt fuse.kesto_mount rw 0 0\n"
           "short line\n"));
}

}  // namespace

// Trees for the mount operations: the first byte picks the cache budget.
void mount_trees() {
  auto with_budget = [](uint8_t budget, const Bytes& archive) {
    Bytes b = {budget};
    b.insert(b.end(), archive.begin(), archive.end());
    return b;
  };
  // The damage further down addresses entries 0 and 2 by index, so top.txt and dir/sub/deep.bin
  // must keep their places.
  std::vector<Entry> tree;
  tree.push_back(entry("top.txt", fixture::text_like(900, 31), 6, 0x000b));
  tree.push_back(entry("dir/", {}, 0, 0));
  tree.back().mode = 040700;
  tree.push_back(entry("dir/sub/deep.bin", fixture::pseudo_random(300, 32), 0, 0x0005));
  // For links the data is the name pointed to. The mode marks this one as symbolic; the hard link
  // below is marked by flag bit 16 instead.
  tree.push_back(entry("link", text("top.txt"), 0, 0));
  tree.back().mode = 0120777;
  tree.push_back(entry("hard", text("top.txt"), 0, 0));
  tree.back().extra_flags = 1u << 16;
  tree.push_back(entry("fifo", {}, 0, 0));
  tree.back().mode = 010644;
  // Two 32-bit numbers, low byte first: major 1 and minor 3, the null device.
  Bytes dev(8, 0);
  dev[0] = 1;
  dev[4] = 3;
  tree.push_back(entry("null", dev, 0, 0x0001));
  tree.back().mode = 020600;
  tree.push_back(entry("empty", {}, 6, 0));
  // top.txt is already a regular file, so this path needs a directory where there is a file.
  tree.push_back(entry("top.txt/x", text("file in the way"), 0, 0));
  const fixture::Built built = fixture::build_archive(tree);
  for (uint8_t budget = 0; budget < 4; ++budget)
    put("mount_ops_fuzzer", "tree_budget" + std::to_string(budget), with_budget(budget, built.bytes));
  Bytes damaged = built.bytes;
  fixture::flip_per_codeword(damaged, built.entries[0], 2);
  // Flips two bits in each of the first 40 stored bytes, 80 bits in one dense run, against the
  // thinly spread flips in top.txt. The entry has 300 bytes of data, so the run stays inside it.
  for (int b = 0; b < 40; ++b) damaged[built.entries[2].stored_offset + b] ^= 0x11;
  put("mount_ops_fuzzer", "tree_damaged", with_budget(1, damaged));
  // The two lies point in opposite directions: 6000 bytes declared as 10, and 500 declared as
  // 5000.
  Entry bomb = entry("bomb", Bytes(6000, 0), 9, 0);
  bomb.data_size = 10;
  Entry liar = entry("liar", fixture::text_like(500, 33), 6, 0x000b);
  liar.data_size = 5000;
  put("mount_ops_fuzzer", "hostile_sizes", with_budget(0, fixture::build_archive({bomb, liar}).bytes));

  // A solid tree in blocks of 4 KiB: small files sharing a block, a file
  // over three blocks, records of every kind with owners and xattrs.
  std::vector<mount_test::SolidNode> solid;
  solid.push_back(mount_test::solid_node("d/", 040750));
  solid.back().record.xattrs = {{"user.d", "1"}};
  solid.push_back(mount_test::solid_node("d/a", 0100644, fixture::text_like(700, 34)));
  solid.back().record.uid = 1234;
  solid.back().record.mtime_nsec = 5;
  solid.back().record.xattrs = {{"system.posix_acl_access", std::string(28, '\x01')}, {"user.a", ""}};
  solid.push_back(mount_test::solid_node("d/b", 0100600, fixture::pseudo_random(900, 35)));
  // 10000 bytes take three blocks of 4096 whether the file begins a new block or follows the 1600
  // bytes of d/a and d/b, as 11600 is still below 12288.
  solid.push_back(mount_test::solid_node("big", 0100644, fixture::text_like(10000, 36)));
  solid.push_back(mount_test::solid_node("link", 0120777));
  solid.back().record.target = "d/a";
  solid.push_back(mount_test::solid_node("hard", 0100644));
  // Symbolic and hard links both use the target field, so this flag is what tells them apart in a
  // record with a regular file's mode.
  solid.back().record.hardlink = true;
  solid.back().record.target = "d/b";
  solid.push_back(mount_test::solid_node("null", 020600));
  solid.back().record.dev_major = 1;
  solid.back().record.dev_minor = 3;
  solid.push_back(mount_test::solid_node("fifo", 010644));
  const Bytes solid_archive = fixture::build_archive(mount_test::solid_archive(solid, 4096, 6, 0x000b).entries).bytes;
  for (const uint8_t budget : {1, 3})
    put("mount_ops_fuzzer", "solid_budget" + std::to_string(budget), with_budget(budget, solid_archive));
}

// Trees for the solid reading target: block size, compression, code, the
// nodes (name pick, kind pick, size, seed), then the crafts and bit flips.
void solid_read_inputs() {
  auto nodes = [](std::initializer_list<std::array<uint8_t, 5>> list) {
    Bytes out;
    // The count is stored less one, so seven nodes give 6. The list must not be empty, since 0 - 1
    // would be written as 255.
    out.push_back(static_cast<uint8_t>(list.size() - 1));
    for (const auto& n : list) out.insert(out.end(), n.begin(), n.end());
    return out;
  };
  // Block size 256 + 0x0200, compressed, no code.
  const Bytes head{0x00, 0x02, 1, 0};
  // d/, d/c (small), d/e (small), big (over the block size), a link, a hard link, a FIFO.
  const Bytes tree = nodes({{2, 3, 0, 0, 0}, {3, 3, 0x40, 0x01, 7}, {4, 4, 0x80, 0x00, 8},
                            {5, 5, 0xc0, 0x0b, 9}, {6, 0, 3, 0, 0}, {7, 1, 3, 0, 0}, {8, 2, 0, 0, 0}});
  // All seeds share one tree and differ in head and tail. Blocks hold 768 bytes: d/c with 0x0140 =
  // 320 and d/e with 128 fit into one together, while big with 0x0bc0 = 3008 needs several.
  // Changing the tree also changes what the crafted tails below act on.
  auto seed = [&](const std::string& name, const Bytes& head_bytes, const Bytes& tail) {
    Bytes input = head_bytes;
    input.insert(input.end(), tree.begin(), tree.end());
    input.insert(input.end(), tail.begin(), tail.end());
    put("solid_read_fuzzer", name, input);
  };
  // The tail is a count of crafts with the crafts, then a count of bit flips with the flips; two
  // zeros mean neither.
  seed("sound", head, {0, 0});
  seed("sound_ecc", Bytes{0x00, 0x02, 1, 1}, {0, 0});
  seed("catalog_size", head, {1, 0xff, 0, 0, 0, 0x10, 0x00, 0, 0});       // a record's size changed
  seed("catalog_block", head, {1, 0xff, 0, 0, 2, 0x03, 0x00, 0, 0});      // a record's block changed
  seed("block_replaced", head, {1, 1, 1, 9, 0});                          // a block that proves other bytes
  seed("block_dropped", head, {1, 2, 3, 0});                              // the entry is gone
  // No crafts and two flips of four bytes each, so the tail is 2 + 2 * 4 = 10 bytes long.
  seed("block_flipped", head, {0, 2, 1, 0x10, 0x00, 3, 2, 0x20, 0x00, 5}); // stored bits flipped
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 1;
  }
  root = argv[1];
  mkdir(root.c_str(), 0755);
  // Has to come before the generators, which build archives with checksums in their headers. The
  // generators themselves share nothing but root and could run in another order.
  crc32_init();
  archives();
  codec_inputs();
  text_inputs();
  mount_trees();
  solid_read_inputs();
  return 0;
}
