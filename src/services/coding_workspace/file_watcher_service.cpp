/*
 * Turns raw inotify events into one debounced change per path, and keeps a capped list of such
 * changes. startWatching opens the inotify instance and watchTree adds a watch for each folder;
 * the socket notifier then calls readEvents, which passes paths to onEvent, where a timer per path
 * delays the `changes` signal. `_folders` and `_watchOf` mirror each other and have to be changed
 * together. FileWatcherChangesNotifier listens to that signal and merges changes by path.
 */
#include "services/coding_workspace/file_watcher_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace tl {

namespace {

// IN_ONLYDIR makes adding a watch fail if the path is no longer a folder, IN_DONT_FOLLOW keeps
// links from leading out of the tree, and IN_EXCL_UNLINK ends events for files already unlinked
// but still open.
constexpr uint32_t kFolderMask =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

}  // namespace

FileWatcherService::FileWatcherService(QObject *parent) : QObject(parent) {}

FileWatcherService::~FileWatcherService() { stopWatching(); }

// Matches text anywhere in the path. The trailing slash in "/build/" means a bare "/build" does
// not match, so watchTree adds a slash before asking, while a change of the build folder itself
// still gets through in onEvent.
bool FileWatcherService::isIgnoredPath(const QString &path) {
    for (const char *noise : {"/.", "/build/", "/.dart_tool/", "/node_modules/"})
        if (path.contains(QLatin1String(noise))) return true;
    return false;
}

void FileWatcherService::startWatching(const QString &rootPath) {
    if (_root == rootPath) return;
    // Has to come before `_root` is set, since stopWatching clears it.
    stopWatching();
    _root = rootPath;
    if (!QFileInfo(rootPath).isDir()) return;
    _fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd < 0) return;  // no watch, and no error: the views simply hear of no changes
    _notifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, [this] { readEvents(); });
    watchTree(QDir::cleanPath(rootPath), false);
}

void FileWatcherService::stopWatching() {
    // The notifier goes first, so that it never listens on a descriptor number that is closed or
    // already reused.
    _notifier.reset();
    if (_fd >= 0) ::close(_fd);  // closing drops every watch of the instance
    _fd = -1;
    _folders.clear();
    _watchOf.clear();
    _root.reset();
    cancelTimers();
}

void FileWatcherService::cancelTimers() {
    // Changes still waiting out their quiet time are dropped, not sent.
    for (const auto &[timer, type] : std::as_const(_pending)) delete timer;
    _pending.clear();
}

void FileWatcherService::watchTree(const QString &folder, bool reportContents) {
    const QString root = QDir::cleanPath(*_root);
    // The ignore texts apply below the root: a project that itself lies in a hidden folder
    // (the default sandbox under a dot-folder) still reports its changes.
    const auto ignored = [&root](const QString &path) { return isIgnoredPath(path.mid(root.size()) + u'/'); };
    // Walks with an explicit stack instead of recursion, so deep trees do not use up the call
    // stack.
    QStringList folders{folder};
    while (!folders.isEmpty()) {
        const QString dir = folders.takeLast();
        if (dir != root && ignored(dir)) continue;
        // A folder can be reached twice, through its parent's listing and through its own create
        // event. The second visit ends here.
        if (_watchOf.contains(dir)) continue;
        // The watch is added before the folder is listed. An entry made in between may turn up
        // both in the listing and as an event, which the debounce merges; the other order could
        // miss it.
        const int wd = inotify_add_watch(_fd, QFile::encodeName(dir).constData(), kFolderMask);
        if (wd < 0) continue;  // vanished meanwhile, unreadable, or out of watches
        _folders.insert(wd, dir);
        _watchOf.insert(dir, wd);
        QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            const bool isFolder = info.isDir() && !info.isSymLink();
            if (isFolder) folders.append(path);
            // Entries of a folder that appeared after its parent was watched were made before
            // their own watch existed: report them, or they would never be heard of.
            if (reportContents) onEvent(path, FileChangeType::added);
        }
    }
}

void FileWatcherService::forgetTree(const QString &folder) {
    // The slash keeps siblings apart: forgetting "/p/a" must not touch "/p/ab".
    const QString prefix = folder + u'/';
    for (auto it = _watchOf.begin(); it != _watchOf.end();) {
        if (it.key() == folder || it.key().startsWith(prefix)) {
            // Watches follow the folder itself, not its name. Left in place after a move, they
            // would go on reporting under the old path.
            inotify_rm_watch(_fd, it.value());
            _folders.remove(it.value());
            it = _watchOf.erase(it);
        } else {
            ++it;
        }
    }
}

void FileWatcherService::readEvents() {
    // Events are read in place, so the buffer needs the alignment of the struct.
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    while (_fd >= 0) {
        const ssize_t length = ::read(_fd, buffer.data(), buffer.size());
        // The descriptor does not block, so an empty queue ends the loop with -1.
        if (length <= 0) return;
        for (ssize_t offset = 0; offset < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer.data() + offset);
            // Events vary in length: `len` counts the name with its padding, and is 0 for events
            // about the watched folder itself.
            offset += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: the watch no longer tells the truth. A later start begins afresh.
                stopWatching();
                return;
            }
            const QString folder = _folders.value(event->wd);
            // The kernel sends this when a watch ends, for instance because its folder was
            // deleted. After forgetTree the descriptor is already unknown and both removals find
            // nothing.
            if (event->mask & IN_IGNORED) {
                _watchOf.remove(folder);
                _folders.remove(event->wd);
                continue;
            }
            if (folder.isEmpty() || event->len == 0) continue;
            const QString path = folder + u'/' + QFile::decodeName(event->name);
            const bool isFolder = event->mask & IN_ISDIR;
            if (event->mask & IN_CREATE) {
                if (isFolder) watchTree(path, true);
                onEvent(path, FileChangeType::added);
            } else if (event->mask & IN_MODIFY) {
                onEvent(path, FileChangeType::modified);
            } else if (event->mask & IN_DELETE) {
                onEvent(path, FileChangeType::deleted);
            } else if (event->mask & IN_MOVED_FROM) {
                // A move reports its source as gone and its destination as changed: saving by
                // renaming a temporary file over the target is how most tools write.
                if (isFolder) forgetTree(path);
                onEvent(path, FileChangeType::deleted);
            } else if (event->mask & IN_MOVED_TO) {
                if (isFolder) watchTree(path, true);
                onEvent(path, FileChangeType::modified);
            }
        }
    }
}

void FileWatcherService::onEvent(const QString &path, FileChangeType type) {
    if (!_root) return;
    const QString root = QDir::cleanPath(*_root);
    // Cutting off the root leaves a path that starts with a slash: with root "/p", "/p/build/x" is
    // tested as "/build/x".
    if (isIgnoredPath(path.mid(root.size()))) return;
    auto it = _pending.find(path);
    if (it == _pending.end()) {
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, path, timer] {
            const FileChangeType latest = _pending.value(path).second;
            // The entry is removed before the signal goes out. A slot that stops the watching then
            // cannot delete this timer a second time, and a new event for the path starts a new
            // one. deleteLater is needed because the timer is still emitting.
            _pending.remove(path);
            timer->deleteLater();
            Q_EMIT changes(FileChange{path, latest});
        });
        it = _pending.insert(path, {timer, type});
    }
    it->second = type;
    // Starting a running timer restarts it, and the last type wins: added at 0 ms and modified at
    // 200 ms gives a single `modified` at 500 ms.
    it->first->start(kDebounceMs);
}

FileWatcherChangesNotifier::FileWatcherChangesNotifier(FileWatcherService &service, QObject *parent)
    : QObject(parent), _service(service) {
    connect(&service, &FileWatcherService::changes, this, [this](const FileChange &change) { addBatch({change}); });
}

void FileWatcherChangesNotifier::addBatch(const QList<FileChange> &batch) {
    for (const FileChange &change : batch) {
        auto it = std::find_if(_state.begin(), _state.end(), [&change](const FileChange &c) { return c.path == change.path; });
        if (it != _state.end()) *it = change;  // keeps its place
        else _state.append(change);
    }
    const qsizetype n = _state.size();
    if (n > kCap) {
        // Makes extra room of half the batch: 130 entries after a batch of 40 drop 130 + 20 - 120
        // = 30 from the front and leave 100. For a batch of one the half is 0, so 121 entries drop
        // just 1.
        const qsizetype drop = std::min(std::max<qsizetype>(n + batch.size() / 2 - kCap, 0), n);
        _state.remove(0, drop);
    }
    Q_EMIT stateChanged();
}

}  // namespace tl
