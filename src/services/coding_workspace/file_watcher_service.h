#pragma once
// Watches the project folder and everything below it (one inotify watch per folder, added as
// folders appear), drops noise (hidden paths, build output, dependencies) and reports one change
// per path once that path has been quiet for 300 ms. The changes notifier keeps the latest
// change of the 120 most recently changed paths for the views that react to them.
#include <QHash>
#include <QMetaType>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

class QSocketNotifier;
class QTimer;

namespace tl {

/// Declared in this order: the explorer colours changed names by position.
enum class FileChangeType { modified, added, deleted };

struct FileChange {
    QString path;
    FileChangeType type = FileChangeType::modified;
    bool operator==(const FileChange &) const = default;
};

class FileWatcherService : public QObject {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 300;

    explicit FileWatcherService(QObject *parent = nullptr);
    ~FileWatcherService() override;

    /// Watches `rootPath` recursively; the same root again does nothing.
    void startWatching(const QString &rootPath);
    void stopWatching();

    std::optional<QString> watchedRoot() const { return _root; }
    /// Folders under watch (for measuring; the kernel's per-user watch budget is finite).
    int watchCount() const { return int(_folders.size()); }
    /// Whether a path is noise no view wants to hear about.
    static bool isIgnoredPath(const QString &path);

Q_SIGNALS:
    /// One change of one path, after the path's events have been quiet for 300 ms.
    void changes(const tl::FileChange &change);

private:
    void readEvents();
    void watchTree(const QString &folder, bool reportContents);
    void forgetTree(const QString &folder);
    void onEvent(const QString &path, FileChangeType type);
    void cancelTimers();

    int _fd = -1;
    std::unique_ptr<QSocketNotifier> _notifier;
    std::optional<QString> _root;
    QHash<int, QString> _folders;  // watch descriptor -> folder path
    QHash<QString, int> _watchOf;  // folder path -> watch descriptor
    QHash<QString, QPair<QTimer *, FileChangeType>> _pending;
};

/// The latest change of each recently changed path, oldest first, at most 120 paths.
class FileWatcherChangesNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr int kCap = 120;
    explicit FileWatcherChangesNotifier(FileWatcherService &service, QObject *parent = nullptr);

    /// The service whose changes this keeps (the explorer points it at the project's folder).
    FileWatcherService &service() const { return _service; }
    const QList<FileChange> &state() const { return _state; }
    /// Adds one incoming batch (the service sends batches of one).
    void addBatch(const QList<FileChange> &batch);

Q_SIGNALS:
    void stateChanged();

private:
    FileWatcherService &_service;
    QList<FileChange> _state;
};

}  // namespace tl

Q_DECLARE_METATYPE(tl::FileChange)
