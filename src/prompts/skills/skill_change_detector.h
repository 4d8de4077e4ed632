#pragma once
// Watches the user's and the project's skill and command folders and asks for a rebuild of
// the skill registries 300 ms after the last change of a burst.
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QFileSystemWatcher;
class QTimer;

namespace tl {

class SkillChangeDetector : public QObject {
    Q_OBJECT
public:
    explicit SkillChangeDetector(std::function<void()> onChange, QObject *parent = nullptr);
    ~SkillChangeDetector() override;

    /// Watches exactly the given non-empty folders (recursively); a folder that does not exist
    /// is not watched, so a later call tries it again.
    void watch(const QStringList &folders);
    void dispose();
    QSet<QString> watchedFolders() const { return _watched; }

    static constexpr int kDebounceMs = 300;

private:
    void _watchOne(const QString &folder);
    void _subscribe(const QString &folder);
    void _onEvent(const QString &path);
    std::function<void()> _onChange;
    QSet<QString> _watched;
    QHash<QString, QFileSystemWatcher *> _subscriptions;
    QTimer *_timer = nullptr;
    bool _disposed = false;
};

}  // namespace tl
