/*
 * Runs sources on demand and keeps one entry per name and key with the latest value, error and
 * loading flag. peek(), watch() and read() go through entryOf(), which creates a missing entry and
 * calls start(); the source answers through two callbacks, which update the view and emit
 * changed(). start() numbers the runs of an entry, so that callbacks of a run it has replaced are
 * ignored.
 */
#include "services/state/keyed_view_cache.h"

#include <coroutine>

#include "utils/errors.h"

namespace tl {

namespace {

/// Waits for the cache's next change. Resumes once, from the event loop: a burst of changes
/// queued before the first is delivered finds the wait already over (waiting on the signal
/// through a fresh awaiter each time resumed stale awaiters there).
struct NextChange {
    KeyedViewCache *cache;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        auto done = std::make_shared<bool>(false);
        // Shared because the slot needs the connection, which exists only once connect() has
        // returned; the queued delivery comes later than that.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(
            cache, &KeyedViewCache::changed, cache,
            [done, connection, waiting](const QString &, const QString &) {
                if (*done) return;
                *done = true;
                QObject::disconnect(*connection);
                waiting.resume();
            },
            Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

}  // namespace

KeyedViewCache::~KeyedViewCache() { *_alive = false; }

void KeyedViewCache::define(const QString &name, Source source) { _sources.insert(name, std::move(source)); }

void KeyedViewCache::setLifetime(const QString &name, Lifetime lifetime) {
    if (lifetime == Lifetime::whileWatched) _whileWatched.insert(name);
    else _whileWatched.remove(name);
}

void KeyedViewCache::defineFuture(const QString &name, FutureSource source) {
    define(name, [source = std::move(source)](const QString &key, Emit deliver, EmitError fail) -> std::shared_ptr<void> {
        // The lambda captures nothing and takes copies, because the coroutine frame keeps its
        // parameters but not the lambda object, which is gone after this statement.
        [](FutureSource source, QString key, Emit deliver, EmitError fail) -> QCoro::Task<void> {
            std::any value;
            try {
                auto computing = source(key);
                value = co_await std::move(computing);
            } catch (const std::exception &error) {
                fail(QString::fromUtf8(error.what()));
                co_return;
            }
            deliver(std::move(value));
        }(source, key, std::move(deliver), std::move(fail));
        // Nothing to hold: the coroutine can't be stopped from here, and its callbacks drop the
        // result of a replaced run.
        return nullptr;
    });
}

void KeyedViewCache::start(const QString &name, const QString &key, Entry &entry) {
    // Raised before the old run is released below, so anything that run emits while stopping is
    // already out of date.
    const quint64 generation = ++entry.generation;
    entry.view.loading = true;
    entry.running.reset();
    // A late emission of a superseded run (or of a cache that is gone) is dropped.
    std::weak_ptr<bool> alive = _alive;
    auto current = [this, alive, name, key, generation]() -> Entry * {
        if (alive.expired()) return nullptr;
        // Looked up at each emission instead of keeping a reference, since the hash may move or
        // drop the entry in between.
        auto byName = _entries.find(name);
        if (byName == _entries.end()) return nullptr;
        auto it = byName->find(key);
        return it != byName->end() && it->generation == generation ? &*it : nullptr;
    };
    Emit deliver = [this, current, name, key](std::any value) {
        Entry *e = current();
        if (!e) return;
        e->view.value = std::move(value);
        e->view.error.reset();
        e->view.loading = false;
        Q_EMIT changed(name, key);
    };
    EmitError fail = [this, current, name, key](QString error) {
        Entry *e = current();
        if (!e) return;
        // The old value stays beside the error: current() still returns it, while read() throws.
        e->view.error = std::move(error);
        e->view.loading = false;
        Q_EMIT changed(name, key);
    };
    std::shared_ptr<void> running = _sources.value(name)(key, std::move(deliver), std::move(fail));
    // When the source's own call led to a newer run of this key, the handle is released here, not
    // stored over the newer one.
    if (Entry *e = current()) e->running = std::move(running);
}

KeyedViewCache::Entry &KeyedViewCache::entryOf(const QString &name, const QString &key) {
    auto &byName = _entries[name];
    if (!byName.contains(key)) {
        Entry &created = byName[key];
        created.id = ++_nextEntryId;
        start(name, key, created);
    }
    return _entries[name][key];  // asked again: a source may have added entries meanwhile
}

KeyedViewCache::View KeyedViewCache::peek(const QString &name, const QString &key) {
    if (!_sources.contains(name)) return {};
    return entryOf(name, key).view;
}

std::shared_ptr<void> KeyedViewCache::watch(const QString &name, const QString &key) {
    if (!_sources.contains(name)) return nullptr;
    Entry &entry = entryOf(name, key);
    ++entry.watchers;
    std::weak_ptr<bool> alive = _alive;
    // The pointer owns nothing; the deleter does the work. Copies of one handle count as a single
    // watcher, released with the last copy.
    return std::shared_ptr<void>(static_cast<void *>(this), [alive, name, key, id = entry.id](void *cache) {
        if (!alive.expired()) static_cast<KeyedViewCache *>(cache)->unwatch(name, key, id);
    });
}

void KeyedViewCache::unwatch(const QString &name, const QString &key, quint64 id) {
    auto byName = _entries.find(name);
    if (byName == _entries.end()) return;
    auto it = byName->find(key);
    // The id is compared before the count drops, so a handle of a dropped entry can't lower its
    // successor's. With two watchers the first release leaves 1 and stops here.
    if (it == byName->end() || it->id != id || --it->watchers > 0 || !_whileWatched.contains(name)) return;
    // Moved out first: stopping the source may reach back into the cache.
    Entry dropped = std::move(*it);
    byName->erase(it);
}

QCoro::Task<std::any> KeyedViewCache::read(QString name, QString key) {
    if (!_sources.contains(name)) throw StateError(name + QStringLiteral(" is not defined."));
    std::weak_ptr<bool> alive = _alive;
    for (View view = peek(name, key); view.loading; view = peek(name, key)) {
        // Wakes on a change of any name or key, so the loop looks at its own view again each time.
        co_await NextChange{this};
        if (alive.expired()) throw StateError(name + QStringLiteral(" read after sign-out."));
    }
    const View view = peek(name, key);
    if (view.error) throw StateError(*view.error);
    co_return *view.value;
}

void KeyedViewCache::invalidateAll(const QString &name) {
    auto byName = _entries.find(name);
    if (byName == _entries.end()) return;
    // keys() returns a copy, so slots and sources may add entries during the loop.
    for (const QString &key : byName->keys()) invalidate(name, key);
}

void KeyedViewCache::invalidate(const QString &name, const QString &key) {
    auto byName = _entries.find(name);
    if (byName == _entries.end() || !byName->contains(key)) return;
    start(name, key, (*byName)[key]);
    Q_EMIT changed(name, key);
}

}  // namespace tl
