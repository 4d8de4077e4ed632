/*
 * Stores entries in a hash under the key from keyFor(), beside a list of the same keys that
 * remembers insertion order; set() and remove() change both together, so that keys() and length()
 * agree with the hash.
 */
#include "services/state/read_file_state.h"

#include "utils/fs_paths.h"

namespace tl {

QString ReadFileState::keyFor(const QString &path) { return FsPaths::canon(path); }

std::optional<ReadFileEntry> ReadFileState::get(const QString &path) const {
    auto it = _entries.constFind(keyFor(path));
    if (it == _entries.constEnd()) return std::nullopt;
    return it.value();
}

void ReadFileState::set(const QString &path, const QString &content, bool partial, qint64 timestamp,
                        std::optional<qint64> offset, std::optional<qint64> limit) {
    const QString key = keyFor(path);
    // Checked before the insert: a key listed twice would survive in the list after remove(),
    // which takes out one occurrence.
    if (!_entries.contains(key)) _order << key;
    _entries.insert(key, ReadFileEntry{content, timestamp, partial, offset, limit});
}

std::optional<ReadFileEntry> ReadFileState::remove(const QString &path) {
    const QString key = keyFor(path);
    auto it = _entries.find(key);
    if (it == _entries.end()) return std::nullopt;
    ReadFileEntry entry = it.value();
    _entries.erase(it);
    _order.removeOne(key);
    return entry;
}

std::shared_ptr<ReadFileState> ReadFileState::clone() const { return std::make_shared<ReadFileState>(*this); }

}  // namespace tl
