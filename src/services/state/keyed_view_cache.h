#pragma once
// Named values that pages, summaries and tools share, each optionally keyed (a tree id, a
// species id): computed on first read, kept afterwards, and recomputed when something marks them
// stale by name (all keys) or by name and key. A value's source may deliver once (a read of the
// database) or many times (a watch of rows); the cache keeps the latest emission and says when
// it changed. A value defined as kept stays while the cache lives; one defined to live while
// watched goes with the last watch handle of its key (its source stops, and a later read starts
// afresh), so that a page that closed leaves nothing running behind it.
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <any>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class KeyedViewCache : public QObject {
    Q_OBJECT
public:
    using Emit = std::function<void(std::any value)>;
    using EmitError = std::function<void(QString error)>;
    /// Starts producing the value of `key`; returns what keeps it running (dropped on invalidation).
    using Source = std::function<std::shared_ptr<void>(const QString &key, Emit deliver, EmitError fail)>;
    using FutureSource = std::function<QCoro::Task<std::any>(QString key)>;

    struct View {
        std::optional<std::any> value;  // the latest value, kept while a recomputation runs
        std::optional<QString> error;   // the latest failure; cleared by the next value
        bool loading = false;           // a first value or a recomputation is on its way
    };

    enum class Lifetime { kept, whileWatched };

    using QObject::QObject;
    ~KeyedViewCache() override;

    void define(const QString &name, Source source);
    /// A value computed once per key by a coroutine (a failure becomes the view's error).
    void defineFuture(const QString &name, FutureSource source);
    /// How long the values of a name stay; `kept` until set otherwise.
    void setLifetime(const QString &name, Lifetime lifetime);
    bool isDefined(const QString &name) const { return _sources.contains(name); }

    /// The view now; starts computing it when it was never read.
    View peek(const QString &name, const QString &key = {});
    /// Keeps the view of the key (computing it when it was never read) while the handle lives;
    /// a value that lives while watched is dropped with its last handle. None for an unknown name.
    std::shared_ptr<void> watch(const QString &name, const QString &key = {});
    template <typename T>
    std::optional<T> current(const QString &name, const QString &key = {}) {
        const View view = peek(name, key);
        if (!view.value) return std::nullopt;
        if (const T *value = std::any_cast<T>(&*view.value)) return *value;
        return std::nullopt;
    }
    /// The first value after the call when none is there yet (or a recomputation runs);
    /// throws the source's failure as a StateError.
    QCoro::Task<std::any> read(QString name, QString key = {});

    /// Restarts every computed key of the name; an unknown name does nothing.
    void invalidateAll(const QString &name);
    void invalidate(const QString &name, const QString &key);

Q_SIGNALS:
    /// A value, its failure or its loading state changed.
    void changed(const QString &name, const QString &key);

private:
    struct Entry {
        View view;
        std::shared_ptr<void> running;
        quint64 generation = 0;
        quint64 id = 0;  // tells a handle of a dropped entry from one of its successor
        int watchers = 0;
    };
    void start(const QString &name, const QString &key, Entry &entry);
    Entry &entryOf(const QString &name, const QString &key);
    void unwatch(const QString &name, const QString &key, quint64 id);

    QHash<QString, Source> _sources;
    QSet<QString> _whileWatched;
    quint64 _nextEntryId = 0;
    QHash<QString, QHash<QString, Entry>> _entries;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace tl
