#include "prompts/skills/skill_usage_store.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

#include "utils/json.h"
#include "utils/preferences.h"
#include "utils/json_parse.h"

namespace tl {

namespace {
const QString kSkillUsageKey = QStringLiteral("skillUsage");
constexpr qint64 kUsageDebounceMs = 60000;
constexpr double kDayMs = 86400000.0;
}  // namespace

SkillUsageStore::SkillUsageStore(std::function<Preferences &()> preferences, std::function<qint64()> nowMs)
    : _preferences(std::move(preferences)), _now(std::move(nowMs)) {
    if (!_now) _now = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

Preferences &SkillUsageStore::prefs() { return _preferences ? _preferences() : Preferences::instance(); }

QCoro::Task<void> SkillUsageStore::load() {
    try {
        const std::optional<QString> text = prefs().getString(kSkillUsageKey);
        if (!text || text->isEmpty()) co_return;
        const Json doc = parseJsonOrThrow(*text);
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            const Json &entry = it.value();
            SkillUsageEntry value;
            value.usageCount = qint64(entry.at("usageCount").get<double>());
            value.lastUsedAt = qint64(entry.at("lastUsedAt").get<double>());
            _entries.insert(fromStd(it.key()), value);
        }
    } catch (const std::exception &) {
        // A corrupt value stops the load; what was read stays.
    }
    co_return;
}

void SkillUsageStore::recordSkillUsage(const QString &name) {
    const qint64 now = _now();
    if (auto it = _lastRecorded.constFind(name); it != _lastRecorded.constEnd() && now - *it < kUsageDebounceMs) return;
    _lastRecorded.insert(name, now);
    SkillUsageEntry entry = _entries.value(name);
    entry.usageCount += 1;
    entry.lastUsedAt = now;
    _entries.insert(name, entry);
    _persist();
}

double SkillUsageStore::getSkillUsageScore(const QString &name) const {
    const auto it = _entries.constFind(name);
    if (it == _entries.constEnd()) return 0;
    const double days = double(_now() - it->lastUsedAt) / kDayMs;
    const double recency = std::max(std::pow(0.5, days / 7), 0.1);
    return double(it->usageCount) * recency;
}

void SkillUsageStore::_persist() {
    try {
        Json doc = Json::object();
        QStringList names = _entries.keys();
        names.sort();
        for (const QString &name : names) {
            const SkillUsageEntry &entry = _entries[name];
            doc[toStd(name)] = Json{{"usageCount", entry.usageCount}, {"lastUsedAt", entry.lastUsedAt}};
        }
        prefs().setString(kSkillUsageKey, fromStd(doc.dump()));
    } catch (const std::exception &) {
    }
}

}  // namespace tl
