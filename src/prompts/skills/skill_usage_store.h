#pragma once
// How often and how recently each skill or prompt command was used: a count and the time of
// the last use, kept in the preferences under "skillUsage", turned into a score by which the
// slash-command suggestions rank their entries. Uses within a minute of each other count once.
#include <QHash>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace tl {

class Preferences;

struct SkillUsageEntry {
    qint64 usageCount = 0;
    qint64 lastUsedAt = 0;  // ms since the Unix epoch
};

class SkillUsageStore {
public:
    /// Over the device's preferences and the wall clock unless told otherwise.
    explicit SkillUsageStore(std::function<Preferences &()> preferences = {}, std::function<qint64()> nowMs = {});

    /// Reads the stored entries; a corrupt value keeps what was read before the error.
    QCoro::Task<void> load();
    void recordSkillUsage(const QString &name);
    double getSkillUsageScore(const QString &name) const;
    const QHash<QString, SkillUsageEntry> &entries() const { return _entries; }

private:
    void _persist();
    Preferences &prefs();
    std::function<Preferences &()> _preferences;
    std::function<qint64()> _now;
    QHash<QString, SkillUsageEntry> _entries;
    QHash<QString, qint64> _lastRecorded;
};

}  // namespace tl
