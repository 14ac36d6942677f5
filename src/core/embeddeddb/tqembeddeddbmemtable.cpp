/*
 * Builds the sorted key lists of a memtable lazily. Each call returns the cached list while its
 * dirty flag is clear. Otherwise it copies the hash keys, sorts them with TqByteArray's ordering,
 * stores the result and clears the flag.
 */
#include "core/embeddeddb/tqembeddeddbmemtable.h"

#include <algorithm>

namespace tqEmbeddedDbDetail {

const TqList<TqByteArray>& MemTable_::emptyOrderedKeys_() {
    static const TqList<TqByteArray> kEmpty;
    return kEmpty;
}

const TqList<TqByteArray>& MemTable_::orderedPrimaryKeys() const {
    // The returned reference points into the cache, so it is replaced by the next rebuild.
    if (!orderedPrimaryDirty_)
        return orderedPrimary_;
    orderedPrimary_.clear();
    orderedPrimary_.reserve(primary.size());
    for (const auto& entry : primary)
        orderedPrimary_.push_back(entry.first);
    std::sort(orderedPrimary_.begin(), orderedPrimary_.end());
    orderedPrimaryDirty_ = false;
    return orderedPrimary_;
}

const TqList<TqByteArray>& MemTable_::orderedSecondaryKeys(const TqString& indexName) const {
    const auto index = secondary.find(indexName);
    if (index == secondary.end())
        return emptyOrderedKeys_();
    const auto dirty = orderedSecondaryDirty_.find(indexName);
    const auto cached = orderedSecondary_.find(indexName);
    // The cache is used only when the index has both a false flag and a stored list. An index with
    // no flag entry counts as dirty.
    if (dirty != orderedSecondaryDirty_.end() && !dirty->second && cached != orderedSecondary_.end())
        return cached->second;
    TqList<TqByteArray> keys;
    keys.reserve(index->second.size());
    for (const auto& entry : index->second)
        keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    orderedSecondaryDirty_.insert(indexName, false);
    TqList<TqByteArray>& stored = orderedSecondary_[indexName];
    stored = std::move(keys);
    return stored;
}

} // namespace tqEmbeddedDbDetail
