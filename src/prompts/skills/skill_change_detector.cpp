/*
 * Reports changes below a set of folders through one callback, with bursts of events merged into
 * one call. watch() brings the subscriptions in line with the wanted folders, one file system
 * watcher per folder. Events rescan the folders and restart a timer, whose expiry runs the
 * callback. After dispose() nothing is subscribed or reported any more.
 */
#include "prompts/skills/skill_change_detector.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

namespace tl {

SkillChangeDetector::SkillChangeDetector(std::function<void()> onChange, QObject *parent)
    : QObject(parent), _onChange(std::move(onChange)) {}

SkillChangeDetector::~SkillChangeDetector() { dispose(); }

void SkillChangeDetector::watch(const QStringList &folders) {
    QSet<QString> wanted;
    for (const QString &folder : folders)
        if (!folder.isEmpty()) wanted.insert(folder);
    // Iterates over a copy, because the loop removes entries from _watched.
    for (const QString &folder : QSet<QString>(_watched)) {
        if (wanted.contains(folder)) continue;
        delete _subscriptions.take(folder);
        _watched.remove(folder);
    }
    for (const QString &folder : folders)
        if (!folder.isEmpty()) _watchOne(folder);
}

void SkillChangeDetector::_watchOne(const QString &folder) {
    if (_disposed || _watched.contains(folder)) return;
    _watched.insert(folder);
    if (!QFileInfo(folder).isDir()) {
        // A missing folder is not remembered, so a later watch() call can pick it up once it
        // exists.
        _watched.remove(folder);
        return;
    }
    _subscribe(folder);
}

// Qt watches single paths: every folder and file below the root is added, and the set is
// refreshed after each event so new subfolders are covered too.
void SkillChangeDetector::_subscribe(const QString &folder) {
    // A reference into the map, so the watcher created below is stored by the assignment itself.
    QFileSystemWatcher *&watcher = _subscriptions[folder];
    if (!watcher) {
        watcher = new QFileSystemWatcher(this);
        connect(watcher, &QFileSystemWatcher::directoryChanged, this, &SkillChangeDetector::_onEvent);
        connect(watcher, &QFileSystemWatcher::fileChanged, this, &SkillChangeDetector::_onEvent);
    }
    QStringList paths{folder};
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) paths << it.next();
    const QStringList already = watcher->directories() + watcher->files();
    QStringList fresh;
    for (const QString &path : paths)
        if (!already.contains(path)) fresh << path;
    // Qt stops watching a file that is deleted or renamed; if it exists again at a rescan, it is
    // added anew here.
    if (!fresh.isEmpty()) watcher->addPaths(fresh);
}

void SkillChangeDetector::_onEvent(const QString &) {
    if (_disposed) return;
    for (auto it = _subscriptions.begin(); it != _subscriptions.end(); ++it)
        if (QFileInfo(it.key()).isDir()) _subscribe(it.key());
    if (!_timer) {
        _timer = new QTimer(this);
        _timer->setSingleShot(true);
        connect(_timer, &QTimer::timeout, this, [this] {
            if (!_disposed && _onChange) _onChange();
        });
    }
    // Starting a running timer resets it, so the callback waits for kDebounceMs without events.
    _timer->start(kDebounceMs);
}

// May run twice, as the destructor calls it too; the second run finds empty containers.
void SkillChangeDetector::dispose() {
    _disposed = true;
    if (_timer) _timer->stop();
    qDeleteAll(_subscriptions);
    _subscriptions.clear();
    _watched.clear();
}

}  // namespace tl
