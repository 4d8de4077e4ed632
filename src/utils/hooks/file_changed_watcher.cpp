#include "utils/hooks/file_changed_watcher.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QSet>
#include <QTimer>

#include <memory>

namespace tl {

namespace {

struct Stamp {
    bool isDir = false;
    qint64 size = 0;
    qint64 mtimeMs = 0;
    bool operator==(const Stamp &) const = default;
};

Stamp stampOf(const QFileInfo &info) {
    return {info.isDir(), info.isDir() ? 0 : info.size(), info.lastModified().toMSecsSinceEpoch()};
}

// Linux inotify through QFileSystemWatcher: one watch per directory below a directory root
// (new subdirectories join as they appear) and one per file, since a directory watch does not
// report writes to the files inside it. A directory's listing is kept to tell additions and
// removals apart when the directory reports a change.
class Watcher {
public:
    FileChangedCallback callback;
    QSet<QString> roots;

    Watcher() {
        QObject::connect(&_fs, &QFileSystemWatcher::directoryChanged, [this](const QString &dir) { onDirectory(dir); });
        QObject::connect(&_fs, &QFileSystemWatcher::fileChanged, [this](const QString &file) { onFile(file); });
    }

    bool watchRoot(const QString &root) {
        const QFileInfo info(root);
        if (info.isDir()) {
            if (!addDirectoryTree(root)) return false;
        } else if (info.exists()) {
            if (!_fs.addPath(root)) return false;
            // The parent reports the file coming back after an editor replaced it.
            watchParentOfFileRoot(root);
        } else {
            return false;
        }
        return true;
    }

    bool watches(const QString &path) const { return _fs.directories().contains(path) || _fs.files().contains(path); }
    bool hasPending() const { return !_pending.isEmpty(); }

    void reset() {
        const QStringList all = _fs.files() + _fs.directories();
        if (!all.isEmpty()) _fs.removePaths(all);
        _listings.clear();
        _fileRootParents.clear();
        _pending.clear();
        roots.clear();
        callback = nullptr;
        ++_generation;
    }

private:
    bool underRoot(const QString &path) const {
        for (const auto &root : roots) {
            if (path == root || path.startsWith(root + QLatin1Char('/'))) return true;
        }
        return false;
    }
    bool underDirectoryRoot(const QString &path) const {
        for (const auto &root : roots) {
            if ((path == root || path.startsWith(root + QLatin1Char('/'))) && QFileInfo(root).isDir()) return true;
        }
        return false;
    }

    bool watchParentOfFileRoot(const QString &file) {
        const QString parent = QFileInfo(file).absolutePath();
        if (!QFileInfo(parent).isDir()) return false;
        _fileRootParents.insert(parent);
        if (!_listings.contains(parent)) {
            _listings.insert(parent, listing(parent));
            _fs.addPath(parent);
        }
        return true;
    }

    QHash<QString, Stamp> listing(const QString &dir) const {
        QHash<QString, Stamp> entries;
        const QDir d(dir);
        for (const auto &info : d.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            entries.insert(info.fileName(), stampOf(info));
        return entries;
    }

    bool addDirectoryTree(const QString &dir) {
        if (!_fs.addPath(dir) && !_fs.directories().contains(dir)) return false;
        _listings.insert(dir, listing(dir));
        const QDir d(dir);
        for (const auto &info : d.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            if (info.isDir() && !info.isSymLink()) addDirectoryTree(info.absoluteFilePath());
            else if (info.isFile()) _fs.addPath(info.absoluteFilePath());
        }
        return true;
    }

    void forgetDirectoryTree(const QString &dir) {
        for (auto it = _listings.begin(); it != _listings.end();) {
            if (it.key() == dir || it.key().startsWith(dir + QLatin1Char('/'))) it = _listings.erase(it);
            else ++it;
        }
    }

    void onDirectory(const QString &dir) {
        const auto before = _listings.value(dir);
        const bool exists = QFileInfo(dir).isDir();
        const auto after = exists ? listing(dir) : QHash<QString, Stamp>{};
        if (exists) _listings.insert(dir, after);
        else forgetDirectoryTree(dir);
        for (auto it = after.begin(); it != after.end(); ++it) {
            const QString path = dir + QLatin1Char('/') + it.key();
            auto old = before.constFind(it.key());
            if (old == before.constEnd()) {
                if (underDirectoryRoot(path)) {
                    if (it->isDir) {
                        addDirectoryTree(path);
                        reportTree(path);
                    } else {
                        _fs.addPath(path);
                    }
                } else if (roots.contains(path) && !it->isDir) {
                    _fs.addPath(path);  // a watched file (re)appeared
                }
                onEvent(path, QStringLiteral("add"));
            } else if (!(*old == *it) && !it->isDir) {
                if (!_fs.files().contains(path) && (underDirectoryRoot(path) || roots.contains(path))) _fs.addPath(path);
                onEvent(path, QStringLiteral("change"));
            }
        }
        for (auto it = before.begin(); it != before.end(); ++it) {
            if (after.contains(it.key())) continue;
            const QString path = dir + QLatin1Char('/') + it.key();
            if (it->isDir) forgetDirectoryTree(path);
            onEvent(path, QStringLiteral("unlink"));
        }
    }

    void reportTree(const QString &dir) {
        QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) onEvent(it.next(), QStringLiteral("add"));
    }

    void onFile(const QString &file) {
        const QFileInfo info(file);
        if (info.exists()) {
            if (!_fs.files().contains(file)) _fs.addPath(file);  // replaced by rename: watch the new file
            onEvent(file, QStringLiteral("change"));
        } else {
            onEvent(file, QStringLiteral("unlink"));
        }
        // Keep the parent's listing current so that the directory report does not repeat this.
        const QString parent = info.absolutePath();
        if (_listings.contains(parent)) _listings.insert(parent, listing(parent));
    }

    void onEvent(const QString &path, const QString &kind) {
        if (!underRoot(path)) return;
        if (_pending.contains(path)) return;
        _pending.insert(path);
        const int generation = _generation;
        QTimer::singleShot(kFileChangedSettleMs, [this, path, kind, generation] {
            if (generation != _generation) return;
            _pending.remove(path);
            if (callback) callback(path, kind);
        });
    }

    QFileSystemWatcher _fs;
    QHash<QString, QHash<QString, Stamp>> _listings;
    QSet<QString> _fileRootParents;
    QSet<QString> _pending;
    int _generation = 0;
};

Watcher &watcher() {
    static auto *w = new Watcher;  // process-wide; watches are never cancelled while running
    return *w;
}

QString normalized(const QString &path) {
    QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return p;
}

}  // namespace

void initializeFileChangedWatcher(FileChangedCallback callback) { watcher().callback = std::move(callback); }

void registerHookWatchPaths(const QStringList &paths) {
    auto &w = watcher();
    if (!w.callback) return;
    for (const auto &raw : paths) {
        if (raw.isEmpty()) continue;
        const QString path = normalized(raw);
        if (w.roots.contains(path)) continue;
        w.roots.insert(path);
        if (!w.watchRoot(path)) w.roots.remove(path);
    }
}

QStringList hookWatchRoots() {
    QStringList roots(watcher().roots.begin(), watcher().roots.end());
    roots.sort();
    return roots;
}

bool isHookPathWatched(const QString &path) { return watcher().watches(normalized(path)); }

bool hasPendingHookReports() { return watcher().hasPending(); }

void resetFileChangedWatcherForTesting() { watcher().reset(); }

}  // namespace tl
