// The lzlib adapter, checked against the lzip program both ways: members that
// lzip makes decompress here, members made here pass `lzip -t` and `lzip -d`.
// Damaged members fail cleanly, and a bounded decompression stops at its limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "support/fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty vector, not
// an error.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An existing file is replaced, so names can be reused. The stream closes when the function
// returns, so a command started next sees all the bytes.
void write_file(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Returns the shell's exit status, or -1 if the shell did not exit normally, which no real status
// from 0 to 255 can equal. For a pipeline this is the status of its last command.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Text-like, repetitive and random stretches, so every level has work to do.
Bytes sample_data(size_t size, unsigned seed) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // The 4096-byte stretches rotate: byte 5000 falls in the random one, and byte 8192 starts the
    // third, where 512 equal bytes of value 16 are followed by 512 of value 17. The generator
    // advances on every byte, also where its value is not used.
    size_t region = (i / 4096) % 3;
    if (region == 0) b[i] = static_cast<uint8_t>("the quick brown fox "[i % 20]);
    else if (region == 1) b[i] = static_cast<uint8_t>(x >> 24);
    else b[i] = static_cast<uint8_t>(i / 512);
  }
  return b;
}

// Gives each test its own temporary directory, removed with its contents afterwards, so the fixed
// file names used below cannot clash between tests. Members come either from the library or from
// lzip_member, and files are the way to pass data to and from the lzip program.
class CompressTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "kesto-lz-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
    // writable buffer, and dir_ is set only once that has worked.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { run("rm -rf '" + dir_ + "'"); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The member lzip makes from `data` with the given option (e.g. "-6").
  Bytes lzip_member(const Bytes& data, const std::string& option) {
    write_file(path("in"), data);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; after a
    // failure the test goes on with whatever the output file holds. Each call overwrites both
    // files, but the returned copy stays valid.
    EXPECT_EQ(run(fixture::lzip_program() + " " + option + " -c '" + path("in") + "' > '" + path("in.lz") + "'"), 0);
    return read_file(path("in.lz"));
  }

  std::string dir_;
};

TEST_F(CompressTest, EveryLevelRoundTripsAndLzipAcceptsIt) {
  const Bytes data = sample_data(300000, 1);
  for (int level = 0; level <= 9; ++level) {
    uint8_t* member = nullptr;
    uint64_t member_size = 0;
    ASSERT_EQ(compress_blob(data.data(), data.size(), level, &member, &member_size), 0) << level;
    // The buffer belongs to the caller and is released with free, so it is copied first and the
    // checks below work on the copy.
    Bytes m(member, member + member_size);
    std::free(member);
    EXPECT_LT(m.size(), data.size()) << level;

    uint8_t* back = nullptr;
    uint64_t back_size = 0;
    ASSERT_EQ(decompress_blob(m.data(), m.size(), &back, &back_size), 0) << level;
    EXPECT_EQ(Bytes(back, back + back_size), data) << level;
    std::free(back);

    write_file(path("m.lz"), m);
    // The exit status shows that lzip accepts the member; the next command writes out the data, so
    // that the content is compared too.
    EXPECT_EQ(run(fixture::lzip_program() + " -t -q '" + path("m.lz") + "'"), 0) << level;
    EXPECT_EQ(run(fixture::lzip_program() + " -d -c '" + path("m.lz") + "' > '" + path("m.out") + "'"), 0) << level;
    EXPECT_EQ(read_file(path("m.out")), data) << level;
  }
}

TEST_F(CompressTest, EmptyInputMakesACompleteMember) {
  uint8_t* member = nullptr;
  uint64_t member_size = 0;
  // A null pointer is valid input when the size is 0.
  ASSERT_EQ(compress_blob(nullptr, 0, 6, &member, &member_size), 0);
  Bytes m(member, member + member_size);
  std::free(member);
  EXPECT_GT(m.size(), 0u);
  EXPECT_EQ(std::memcmp(m.data(), "LZIP", 4), 0);
  write_file(path("e.lz"), m);
  EXPECT_EQ(run(fixture::lzip_program() + " -t -q '" + path("e.lz") + "'"), 0);

  uint8_t* back = nullptr;
  // Starting at 99 proves that the call itself writes the 0. The buffer must be non-null even for
  // empty output, and is still the caller's to free.
  uint64_t back_size = 99;
  ASSERT_EQ(decompress_blob(m.data(), m.size(), &back, &back_size), 0);
  EXPECT_EQ(back_size, 0u);
  EXPECT_NE(back, nullptr);
  std::free(back);
}

TEST_F(CompressTest, MembersMadeByLzipDecompress) {
  struct Case {
    size_t size;
    const char* option;
  };
  const Case cases[] = {{0, "-6"}, {1, "-9"}, {100000, "-0"}, {100000, "-1"},
                        {250000, "-6"}, {250000, "-9"}, {6u << 20, "-3"}};
  for (const Case& c : cases) {
    // The size also serves as the seed, so cases of different size get different random stretches.
    const Bytes data = sample_data(c.size, static_cast<unsigned>(c.size));
    const Bytes m = lzip_member(data, c.option);
    uint8_t* back = nullptr;
    uint64_t back_size = 0;
    ASSERT_EQ(decompress_blob(m.data(), m.size(), &back, &back_size), 0) << c.size << c.option;
    EXPECT_EQ(Bytes(back, back + back_size), data) << c.size << c.option;
    std::free(back);
  }
}

TEST_F(CompressTest, DamagedMembersFailAndHandNothingBack) {
  const Bytes data = sample_data(50000, 7);
  const Bytes good = lzip_member(data, "-6");
  // Each variant spoils one thing in a good member. Two joined members are valid for the lzip
  // program, but decompress_blob takes exactly one, so the second counts as an error just like
  // trailing garbage.
  Bytes cut(good.begin(), good.end() - 1);
  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  Bytes trailing = good;
  trailing.insert(trailing.end(), {'x', 'y', 'z'});
  Bytes two_members = good;
  two_members.insert(two_members.end(), good.begin(), good.end());
  Bytes bad_crc = good;
  // A member ends in a 20-byte trailer: 4 bytes of CRC, 8 of data size, 8 of member size. The
  // compressed stream stays intact here, so only the check against the trailer can fail.
  bad_crc[good.size() - 20] ^= 0x01;  // stored CRC of the data
  Bytes not_lzip = data;
  not_lzip.resize(1000);

  struct Case {
    const char* what;
    Bytes blob;
  };
  const Case cases[] = {
      {"cut by one byte", cut},    {"flipped byte", flipped}, {"trailing garbage", trailing},
      {"two members", two_members}, {"bad data CRC", bad_crc}, {"not a member", not_lzip},
      {"empty", Bytes{}},          {"header only", Bytes(good.begin(), good.begin() + 6)},
  };
  for (const Case& c : cases) {
    // The outputs start at recognisable values, so a failed call that touches either of them is
    // noticed, even if it only sets the pointer to null.
    uint8_t sentinel = 0;
    uint8_t* out = &sentinel;
    uint64_t out_size = 12345;
    EXPECT_EQ(decompress_blob(c.blob.data(), c.blob.size(), &out, &out_size), -1) << c.what;
    EXPECT_EQ(out, &sentinel) << c.what;
    EXPECT_EQ(out_size, 12345u) << c.what;
    // The limit is the size of the undamaged data, so a member cut by one byte is refused for its
    // damage and not for its size.
    EXPECT_EQ(decompress_blob_limited(c.blob.data(), c.blob.size(), data.size(), &out, &out_size), -1)
        << c.what;
    EXPECT_EQ(out, &sentinel) << c.what;
  }
}

TEST_F(CompressTest, LimitStopsOversizedOutput) {
  const uint64_t size = 4u << 20;
  const Bytes zeros(size, 0);
  const Bytes m = lzip_member(zeros, "-6");
  // 4 MiB of zeros shrink to under 4096 bytes, so the size of the member says nothing about the
  // size of its output.
  ASSERT_LT(m.size(), 4096u);
  struct Case {
    uint64_t limit;
    int rc;
  };
  // The limit is inclusive: 4194303 refuses the 4194304 bytes of output, while 4194304 accepts
  // them.
  const Case cases[] = {{0, -1},    {1, -1},        {65535, -1},        {65536, -1},
                        {1u << 20, -1}, {size - 1, -1}, {size, 0}, {size + 1, 0},
                        {DECOMPRESS_NO_LIMIT, 0}};
  for (const Case& c : cases) {
    uint8_t* out = nullptr;
    uint64_t out_size = 0;
    EXPECT_EQ(decompress_blob_limited(m.data(), m.size(), c.limit, &out, &out_size), c.rc) << c.limit;
    if (c.rc == 0) {
      EXPECT_EQ(out_size, size);
      EXPECT_TRUE(std::memcmp(out, zeros.data(), size) == 0);
      std::free(out);
    } else {
      EXPECT_EQ(out, nullptr) << c.limit;
    }
  }
  // An exact limit of 0 holds an empty member's output.
  const Bytes empty = lzip_member({}, "-6");
  uint8_t* out = nullptr;
  uint64_t out_size = 1;
  EXPECT_EQ(decompress_blob_limited(empty.data(), empty.size(), 0, &out, &out_size), 0);
  EXPECT_EQ(out_size, 0u);
  std::free(out);
}

// A member that expands to 128 MiB, decoded in a child whose address space
// has only 32 MiB to spare: the bounded form fails cleanly within it, while
// the unbounded form runs out of memory and ends the child with status 2.
TEST_F(CompressTest, BoundedDecompressionStaysWithinTheLimitsMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
  // 134217728 bytes are 128 MiB. They go through a pipe, so this process holds only the small
  // compressed member in memory.
  ASSERT_EQ(run("head -c 134217728 /dev/zero | " + fixture::lzip_program() + " -0 > '" + path("z.lz") + "'"), 0);
  const Bytes m = read_file(path("z.lz"));
  ASSERT_GT(m.size(), 0u);

  // Runs one form in the child and returns its exit status: 0 for a refusal, 1 for an unexpected
  // success, 11 if stderr could not be redirected, 12 for another return value. Status 2 is none
  // of these, so it can only come from outside the lambda's own results.
  auto in_child = [&](bool bounded) {
    return fixture::exit_status_with_spare_memory(32u << 20, [&] {
      if (!freopen("/dev/null", "w", stderr)) return 11;
      uint8_t* out = nullptr;
      uint64_t out_size = 0;
      int rc = bounded ? decompress_blob_limited(m.data(), m.size(), 1u << 20, &out, &out_size)
                       : decompress_blob(m.data(), m.size(), &out, &out_size);
      return rc == -1 ? 0 : rc == 0 ? 1 : 12;
    });
  };
  EXPECT_EQ(in_child(true), 0);   // refused, no memory trouble
  EXPECT_EQ(in_child(false), 2);  // the unbounded form exhausts the space
#endif
}

// Capacity starts at 4096 and doubles until the total length fits: 10 bytes need 4096, 5010 need
// 8192, and 9010 need 16384.
TEST(ByteBuffer, GrowthSteps) {
  ByteBuffer b;
  byte_buffer_init(&b);
  EXPECT_EQ(b.data, nullptr);
  std::vector<uint8_t> chunk(20000, 0xab);
  byte_buffer_append(&b, chunk.data(), 10);
  EXPECT_EQ(b.capacity, 4096u);
  byte_buffer_append(&b, chunk.data(), 5000);
  EXPECT_EQ(b.capacity, 8192u);
  byte_buffer_append(&b, chunk.data(), 4000);
  EXPECT_EQ(b.capacity, 16384u);
  EXPECT_EQ(b.length, 9010u);
  EXPECT_EQ(b.data[9009], 0xab);
  byte_buffer_free(&b);
  // Freeing resets the fields, so the appends below can reuse the buffer without another init.
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0u);

  byte_buffer_append(&b, chunk.data(), 20000);  // from empty, more than 4096 at once
  EXPECT_EQ(b.capacity, 32768u);
  byte_buffer_free(&b);
  byte_buffer_append(&b, chunk.data(), 8192);
  // A length equal to the capacity does not grow it further. It also shows that freeing reset the
  // length, since 20000 + 8192 bytes would have needed 32768.
  EXPECT_EQ(b.capacity, 8192u);
  byte_buffer_free(&b);
}

}  // namespace

namespace {

// The streamed digest must agree with decompressing to memory and hashing
// the result: same size, same SHA-256, same refusals.
TEST_F(CompressTest, StreamedDigestAgreesWithDecompressThenHash) {
  const Bytes data = sample_data(3u << 20, 7);
  const Bytes member = lzip_member(data, "-6");
  uint8_t expected[32];
  sha256_buffer(data.data(), data.size(), expected);

  // The hash of the original data is the reference, so a match shows that the streamed output was
  // complete and in order without it ever being returned.
  uint8_t digest[32] = {};
  uint64_t size = 0;
  ASSERT_EQ(decompress_digest(member.data(), member.size(), DECOMPRESS_NO_LIMIT, &size, digest), 0);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(std::memcmp(digest, expected, 32), 0);
  // A limit of exactly the size holds it; one byte less does not.
  EXPECT_EQ(decompress_digest(member.data(), member.size(), data.size(), &size, digest), 0);
  EXPECT_EQ(decompress_digest(member.data(), member.size(), data.size() - 1, &size, digest), -1);

  Bytes cut(member.begin(), member.end() - 1);
  EXPECT_EQ(decompress_digest(cut.data(), cut.size(), DECOMPRESS_NO_LIMIT, &size, digest), -1);
  Bytes flipped = member;
  flipped[member.size() / 2] ^= 0x10;
  EXPECT_EQ(decompress_digest(flipped.data(), flipped.size(), DECOMPRESS_NO_LIMIT, &size, digest),
            -1);

  const Bytes empty = lzip_member({}, "-6");
  // With no output the digest must still be finished, giving the SHA-256 of zero bytes, and a
  // limit of 0 is enough for it.
  ASSERT_EQ(decompress_digest(empty.data(), empty.size(), 0, &size, digest), 0);
  EXPECT_EQ(size, 0u);
  uint8_t empty_digest[32];
  sha256_buffer(nullptr, 0, empty_digest);
  EXPECT_EQ(std::memcmp(digest, empty_digest, 32), 0);
}

}  // namespace
