// What an archive written by kesto -c holds, read back for the tests with
// the fixture's parser and the library's decoder: the names of its files in
// archive order, from the records of its catalogs, or from its entries when
// it has none.  Blocks, catalogs and the recovery record are not files.
#pragma once
#include <string>
#include <vector>

#include "support/fixture.h"

namespace fixture {

// The names; empty when the archive cannot be parsed or a catalog decoded
// (a test failure is recorded then).
std::vector<std::string> stored_names(const Bytes& archive);

// The entries of the archive less its catalogs and recovery record: in an
// archive of one entry per file, exactly the entries of its files.
std::vector<RawEntry> file_entries(const Bytes& archive);

// Rewrites the archive at `path` without its catalogs (it must have no
// recovery record): the entries of an archive of one entry per file as
// writers before catalogs made it, for tests of what readers do with such
// archives.
void drop_catalogs(const std::string& path);

}  // namespace fixture
