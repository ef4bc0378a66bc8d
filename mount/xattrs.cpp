// Held lists are shared: a reader keeps the catalog's lists it got alive
// while it copies from them, even if they are dropped meanwhile.  Catalogs
// are read again one at a time, outside the lock that readers of held lists
// take, so that they wait only for a catalog they need themselves.
#include "mount/xattrs.h"

#include <malloc.h>

namespace {

// Per list and per attribute: the containers' own sizes and a hash node.
constexpr uint64_t LIST_OVERHEAD = sizeof(MountXattrList) + 64;

uint64_t lists_bytes(const MountCatalogXattrs& lists) {
  uint64_t total = 0;
  for (const auto& [record, list] : lists) total += xattrs_bytes(list);
  return total;
}

std::shared_ptr<const MountXattrList> list_of(const std::shared_ptr<const MountCatalogXattrs>& lists,
                                              uint32_t record) {
  static const MountXattrList none;
  const auto found = lists->find(record);
  // Aliasing: the list lives as long as its catalog's lists.
  return std::shared_ptr<const MountXattrList>(lists, found == lists->end() ? &none : &found->second);
}

// Holds `lists` for `catalog`, dropping the least recently used until they
// fit.  Called with the lock held.
void drop(MountXattrs* x, std::unordered_map<uint32_t, MountXattrSlot>::iterator slot) {
  x->held -= slot->second.bytes;
  x->lru.erase(slot->second.lru);
  x->slots.erase(slot);
}

void hold(MountXattrs* x, uint32_t catalog, std::shared_ptr<const MountCatalogXattrs> lists, uint64_t bytes,
          uint32_t first, uint32_t end) {
  if (const auto old = x->slots.find(catalog); old != x->slots.end()) drop(x, old);
  while (x->held + bytes > x->budget && !x->lru.empty()) drop(x, x->slots.find(x->lru.back()));
  x->lru.push_front(catalog);
  x->slots[catalog] = MountXattrSlot{std::move(lists), bytes, first, end, x->lru.begin()};
  x->held += bytes;
}

}  // namespace

uint64_t xattrs_bytes(const MountXattrList& list) {
  uint64_t total = LIST_OVERHEAD;
  for (const CatalogXattr& a : list) total += sizeof(CatalogXattr) + a.name.size() + a.value.size();
  return total;
}

void xattrs_offer(MountXattrs* x, uint32_t catalog, MountCatalogXattrs lists) {
  const uint64_t bytes = lists_bytes(lists);
  std::lock_guard<std::mutex> guard(x->lock);
  if (lists.empty() || x->held + bytes > x->budget || x->slots.count(catalog) != 0) return;
  x->lru.push_back(catalog);
  x->slots[catalog] = MountXattrSlot{std::make_shared<const MountCatalogXattrs>(std::move(lists)), bytes,
                                     0, UINT32_MAX, std::prev(x->lru.end())};
  x->held += bytes;
}

namespace {

// The held list, or null when it must be read again.
std::shared_ptr<const MountXattrList> held_list(MountXattrs* x, uint32_t catalog, uint32_t record) {
  std::lock_guard<std::mutex> guard(x->lock);
  const auto found = x->slots.find(catalog);
  if (found == x->slots.end() || record < found->second.first || record >= found->second.end) return nullptr;
  x->lru.splice(x->lru.begin(), x->lru, found->second.lru);
  return list_of(found->second.lists, record);
}

}  // namespace

std::shared_ptr<const MountXattrList> xattrs_get(MountXattrs* x, uint32_t catalog, uint32_t record,
                                                 const MountXattrReload& reload) {
  if (auto list = held_list(x, catalog, record)) return list;
  std::lock_guard<std::mutex> one(x->reloading);
  // Another reader may have read it again while this one waited.
  if (auto list = held_list(x, catalog, record)) return list;
  std::vector<CatalogRecord> records;
  if (!reload(catalog, &records)) return nullptr;
  x->reloads += 1;
  uint64_t total = 0;
  for (const CatalogRecord& r : records)
    if (!r.xattrs.empty()) total += xattrs_bytes(r.xattrs);
  // The whole catalog, or the run from this record on within half the budget
  // (at least this record's list).
  uint32_t first = 0, end = UINT32_MAX;
  if (total > x->budget) {
    first = record;
    uint64_t run = 0;
    for (end = record; end < records.size(); ++end) {
      const uint64_t bytes = records[end].xattrs.empty() ? 0 : xattrs_bytes(records[end].xattrs);
      if (end > record && run + bytes > x->budget / 2) break;
      run += bytes;
    }
  }
  MountCatalogXattrs lists;
  for (size_t i = first; i < records.size() && i < end; ++i)
    if (!records[i].xattrs.empty()) lists.emplace(static_cast<uint32_t>(i), std::move(records[i].xattrs));
  // The rest of the records are many small blocks of this thread's heap:
  // given back to the system, so that reloads on many threads do not each
  // keep a catalog's worth.
  records = {};
  malloc_trim(0);
  const uint64_t bytes = lists_bytes(lists);
  auto shared = std::make_shared<const MountCatalogXattrs>(std::move(lists));
  std::lock_guard<std::mutex> guard(x->lock);
  hold(x, catalog, shared, bytes, first, end);
  return list_of(shared, record);
}
