// Decoding entries for the reading modes of kesto.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "archive/format.h"
#include "archive/support.h"
#include "kesto/reader.h"
#include "support/fixture.h"

namespace {

// An unprotected compressed entry whose lzip member expands to 128 MiB of
// zeros while its header claims 10 bytes of data.  Decoded in a child whose
// address space has only 32 MiB to spare, it must be refused as unrecoverable
// within that room, never end the process with "out of memory".
TEST(KestoReader, MemberExpandingBeyondDataSizeIsRefusedWithinBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
  const std::vector<uint8_t> zeros(128u << 20, 0);
  uint8_t* member = nullptr;
  uint64_t member_size = 0;
  ASSERT_EQ(compress_blob(zeros.data(), zeros.size(), 1, &member, &member_size), 0);

  EntryInfo info{};
  info.flags = 1;  // compression level 1, no BCH layer
  info.data_size = 10;
  info.blob_size = member_size;
  info.stored_size = member_size;
  info.crc16 = crc16_compute(member, member_size);
  sha256_buffer(zeros.data(), 10, info.sha256);

  const int status = fixture::exit_status_with_spare_memory(32u << 20, [&] {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    int32_t corrected = 0;
    const int outcome = decode_stored_entry(&info, member, &data, &size, &corrected);
    return outcome == DECODE_FAILED && data == nullptr ? 0 : 1;
  });
  std::free(member);
  EXPECT_EQ(status, 0);
#endif
}

// A header whose stored_size reaches far past the end of the file (the file
// changed after its scan, or the entry was never scanned) is reported as
// truncated before anything of that size is allocated.
TEST(KestoReader, StoredSizeBeyondTheFileIsTruncatedNotAllocated) {
  program_name = "kesto";
  const uint8_t digest[32] = {};
  fixture::Bytes bytes =
      fixture::entry_header("big", 0, 1ull << 62, 1ull << 62, 1ull << 62, digest, 0100644, 0, 0);
  bytes.insert(bytes.end(), {'b', 'i', 'g', 1, 2, 3, 4});
  const std::string dir = fixture::make_temp_dir();
  const std::string path = dir + "/entry";
  fixture::write_file(path, bytes);
  EXPECT_EXIT(
      {
        ArchiveSource source{};
        source.path = path.c_str();
        source.fd = open(path.c_str(), O_RDONLY);
        source.seekable = 1;
        source.file_size = static_cast<int64_t>(bytes.size());
        SourceItem item{};
        item.kind = SOURCE_ENTRY;
        item.info.name = const_cast<char*>("big");
        item.info.stored_size = 1ull << 62;
        item.stored_offset = 83;
        uint8_t* data = nullptr;
        uint64_t size = 0;
        int32_t corrected = 0;
        int outcome = 0;
        const int status = source_decode_whole(&source, &item, &data, &size, &corrected, &outcome);
        std::_Exit(status == 3 && data == nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^kesto: truncated data for big\n$");
  fixture::remove_tree(dir);
}

}  // namespace
