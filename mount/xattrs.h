// The extended attributes of a mounted archive's files, held in memory up to
// a byte budget.  They come from the catalogs: at mount time each catalog's
// attributes are kept while they fit; the rest, and whatever is dropped
// later to make room, is read again from its catalog when asked for, so that
// an archive full of attributes cannot make the daemon large.  Safe to call
// from every FUSE worker thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "archive/catalog.h"

// Bytes of attributes (names, values and their bookkeeping) held at most.
// Above one record's largest list (CATALOG_XATTR_TOTAL_MAX and its
// bookkeeping), so that any list asked for can be held while it is served.
constexpr uint64_t MOUNT_XATTR_BUDGET = uint64_t{16} << 20;

using MountXattrList = std::vector<CatalogXattr>;
// The lists of one catalog's records that have attributes, by the record's
// place among the catalog's records.
using MountCatalogXattrs = std::unordered_map<uint32_t, MountXattrList>;

struct MountXattrSlot {
  std::shared_ptr<const MountCatalogXattrs> lists;
  uint64_t bytes;
  // The records [first, end) whose lists are held (those without attributes
  // have none): the whole catalog, or a run of it for one over the budget.
  uint32_t first;
  uint32_t end;
  std::list<uint32_t>::iterator lru;
};

struct MountXattrs {
  uint64_t budget = MOUNT_XATTR_BUDGET;
  uint64_t held = 0;  // bytes held now
  std::mutex lock;
  std::mutex reloading;  // one catalog is decoded again at a time, which bounds what that holds
  std::unordered_map<uint32_t, MountXattrSlot> slots;  // by catalog
  std::list<uint32_t> lru;                             // most recently used first
  std::atomic<uint64_t> reloads{0};  // catalogs decoded again for their attributes, for tests
};

// The bytes a list takes in memory, as the budget counts them.
uint64_t xattrs_bytes(const MountXattrList& list);

// Offers the lists of catalog `catalog` at mount time: kept whole when they
// fit what is left of the budget, else dropped (read again when asked for).
void xattrs_offer(MountXattrs* x, uint32_t catalog, MountCatalogXattrs lists);

// Decodes a catalog's records again; false when it cannot be recovered.
using MountXattrReload = std::function<bool(uint32_t catalog, std::vector<CatalogRecord>* records)>;

// The list of record `record` of catalog `catalog`: held, or read again
// through `reload` and held with its catalog, dropping the least recently
// used catalogs (of a catalog whose lists exceed the budget, the records
// from this one on that fill half of it, for a reader that goes on in
// order).  Empty for a record without attributes; null when the catalog
// cannot be read again.
std::shared_ptr<const MountXattrList> xattrs_get(MountXattrs* x, uint32_t catalog, uint32_t record,
                                                 const MountXattrReload& reload);
