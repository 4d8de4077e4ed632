#pragma once
// What the model has read (or a tool last wrote) per file in one conversation. Keys are the
// canonical form of the path, so that different spellings of one file share an entry; on
// Linux the case of a path is significant.
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tl {

struct ReadFileEntry {
    QString content;
    qint64 timestamp = 0;  // the file's modification time, whole milliseconds since the epoch
    bool partial = false;
    std::optional<qint64> offset;
    std::optional<qint64> limit;
    bool operator==(const ReadFileEntry &) const = default;
};

class ReadFileState {
public:
    std::optional<ReadFileEntry> get(const QString &path) const;
    void set(const QString &path, const QString &content, bool partial, qint64 timestamp,
             std::optional<qint64> offset = std::nullopt, std::optional<qint64> limit = std::nullopt);
    std::optional<ReadFileEntry> remove(const QString &path);
    /// Canonical paths, in insertion order (a replaced entry keeps its place).
    QStringList keys() const { return _order; }
    int length() const { return int(_order.size()); }
    /// A new state with a copy of the map.
    std::shared_ptr<ReadFileState> clone() const;

    /// The key a path is stored under.
    static QString keyFor(const QString &path);

private:
    QHash<QString, ReadFileEntry> _entries;
    QStringList _order;
};

using ReadFileStatePtr = std::shared_ptr<ReadFileState>;

}  // namespace tl
