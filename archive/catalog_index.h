// The files of an archive, from its entries in file order and its decoded
// catalogs: what the reading modes and the mount list, test, extract and
// serve.  Every file's data location is resolved to entry positions (an
// index into the list of entries given):
//
//   - an ordinary entry that no catalog describes (an archive written before
//     catalogs, or a group whose catalog was lost): the record made from its
//     header alone (catalog_record_from_entry, not `described`; a link's
//     target and a device's numbers are left empty: they are the entry's
//     data, which the reader decodes as for any entry);
//   - an ordinary entry with the catalog record that describes it (an
//     archive of one entry per file): the record from the catalog;
//   - the pieces of a file in solid blocks: for each, the block entry's
//     position, the offset in the block's data and the length.
//
// Blocks and catalogs are never files themselves; the archive's recovery
// record is passed over.  Nothing here reads the archive: the caller hands
// in the entries and a function that decodes one catalog entry's data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/catalog.h"
#include "archive/format.h"

// An entry position that no entry holds: a lost block, a lost catalog.
constexpr size_t CATALOG_MISSING = SIZE_MAX;

// One item of the archive in file order, as the caller gives it.
struct CatalogIndexItem {
  bool damaged = false;  // a damaged span [offset, end) holding no entry that verifies
  EntryInfo info{};      // an entry: its header and name (borrowed; must outlive the call)
  int64_t offset = 0;    // where the header (or the span) starts
  int64_t end = 0;       // the first byte after the item
};

// Where a file's data lies.
enum CatalogFileSource {
  CATALOG_FILE_ENTRY = 0,      // an ordinary entry alone; the record is made from its header
  CATALOG_FILE_DESCRIBED = 1,  // an ordinary entry with the catalog record that describes it
  CATALOG_FILE_BLOCKS = 2,     // pieces of solid blocks
  CATALOG_FILE_NO_DATA = 3,    // a catalog record with no data (directory, link, FIFO, device, empty file)
};

// A run of a file's bytes inside one block.
struct CatalogPiece {
  uint64_t file_offset = 0;  // the first byte of the file that the piece holds
  uint64_t length = 0;
  uint64_t block = 0;        // the block's N; 0 when unknown (a lost run after a missing block)
  size_t entry = CATALOG_MISSING;  // the block entry's position; CATALOG_MISSING: lost
  uint64_t offset = 0;       // the first byte in the block's data
};

struct CatalogFile {
  CatalogRecord record;
  int source = CATALOG_FILE_ENTRY;  // a CatalogFileSource
  size_t entry = CATALOG_MISSING;   // _ENTRY, _DESCRIBED: the ordinary entry (MISSING: lost)
  size_t catalog = CATALOG_MISSING; // the catalog entry the record came from
  size_t ordinal = 0;               // the record's place among that catalog's decoded records
  std::vector<CatalogPiece> pieces; // _BLOCKS: in file order, covering `record.size` bytes
  bool lost = false;                // a piece's block or the described entry is missing
};

// A catalog whose data did not decode whole, or blocks that no record
// points into (their catalog is missing): the files of these blocks cannot
// be named.  Records read before a catalog's fault are kept in `files`.
struct CatalogLoss {
  size_t catalog = CATALOG_MISSING;  // the catalog's position; MISSING: no catalog after the blocks
  std::string why;                   // catalog_decode's words, or "cannot be recovered"; empty for MISSING
  std::vector<uint64_t> blocks;      // N of the blocks of its span that no record points into
  size_t before_file = 0;            // its place: reported before files[before_file]
};

// One use of a block: the file and its piece inside it.
struct CatalogUse {
  size_t file;
  size_t piece;
};

struct CatalogIndex {
  bool solid = false;               // a block or a catalog entry was met
  std::vector<CatalogFile> files;   // archive order: a catalog's records in their order, at its place
  std::vector<CatalogLoss> losses;  // in file order of their place
  // For each block entry's position, the pieces in it in file order.
  std::map<size_t, std::vector<CatalogUse>> uses;
};

// Decodes the data of the catalog entry at `position`.  0 with *data; any
// other value when the entry cannot be recovered (its data is not used).
using CatalogDecode = std::function<int(size_t position, std::vector<uint8_t>* data)>;

// Called with the records of each catalog as soon as they are decoded (also
// those read before a fault), before they are indexed; the caller may move
// out what it keeps elsewhere, such as the xattrs, which are then left out
// of *out.
using CatalogRecordsSeen = std::function<void(size_t position, std::vector<CatalogRecord>* records)>;

// Builds *out from the items (in file order) and their catalogs, each
// decoded once through `decode`.  Never fails: damage only loses files
// (marked lost, or their blocks listed in a CatalogLoss).  An ordinary entry
// of a catalog that does not decode falls back to its header's record.
void catalog_index_build(const std::vector<CatalogIndexItem>& items, const CatalogDecode& decode,
                         CatalogIndex* out, const CatalogRecordsSeen& seen = {});

// The byte ranges of a file that are lost: [from, to) pairs in file order.
std::vector<std::pair<uint64_t, uint64_t>> catalog_lost_ranges(const CatalogFile& file);

// A header view of a record for the code that works on entries (kind,
// listing, filters): name (borrowed from the record), mode, mtime,
// data_size as an entry of that kind holds (size; a link's target length; 8
// for a device), ENTRY_FLAG_HARDLINK for a hard link, and, for a file in
// blocks, its SHA-256.  The other fields are zero.
EntryInfo catalog_record_info(const CatalogRecord& record);
