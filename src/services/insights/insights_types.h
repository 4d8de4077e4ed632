#pragma once
// The records of the insights report: the statistics of one session worked out from its
// transcript, the model's facets of one session, the sums over all sessions, the model's
// narrative answers and the finished report.
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace tl {

/// Counts by name in the order the names first appeared.
class InsightCounts {
public:
    void add(const QString &key, qint64 n = 1);
    qint64 value(const QString &key) const;
    bool isEmpty() const { return _entries.empty(); }
    int size() const { return int(_entries.size()); }
    const std::vector<std::pair<QString, qint64>> &entries() const { return _entries; }
    Json toJson() const;
    bool operator==(const InsightCounts &) const = default;
    /// Keys as text; values that are not numbers count 0, numbers are truncated; anything but
    /// an object reads as empty.
    static InsightCounts strIntMap(const Json &value);

private:

    std::vector<std::pair<QString, qint64>> _entries;
};

/// The statistics of one session (cached as JSON with exactly these keys, in this order).
struct SessionMeta {
    QString sessionId;
    qint64 userMessageCount = 0;
    qint64 durationMinutes = 0;
    QString startTime;
    QString endTime;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    InsightCounts toolCounts;
    InsightCounts languages;
    qint64 gitCommits = 0;
    qint64 gitPushes = 0;
    std::optional<QString> projectPath;
    std::optional<QString> summary;
    std::optional<QString> firstPrompt;
    qint64 userInterruptions = 0;
    qint64 toolErrors = 0;
    InsightCounts toolErrorCategories;
    std::vector<qint64> userResponseTimes;
    bool usesTaskAgent = false;
    bool usesMcp = false;
    bool usesWebFetch = false;
    qint64 linesAdded = 0;
    qint64 linesRemoved = 0;
    QStringList filesModified;
    std::vector<int> messageHours;
    QStringList userMessageTimestamps;

    Json toJson() const;
    /// None when "session_id" is not a text; every other value is read leniently.
    static std::optional<SessionMeta> fromJson(const Json &json);
    bool operator==(const SessionMeta &) const = default;
};

/// The model's view of one session.
struct SessionFacets {
    QString sessionId;
    QString underlyingGoal;
    InsightCounts goalCategories;
    QString outcome = QStringLiteral("unclear_from_transcript");
    InsightCounts userSatisfactionCounts;
    QString helpfulness = QStringLiteral("unclear");
    QString sessionType = QStringLiteral("quick_question");
    InsightCounts frictionCounts;
    QString frictionDetail;
    QString primarySuccess = QStringLiteral("none");
    QString briefSummary;

    Json toJson() const;
    /// Missing keys take their defaults; a value of the wrong kind throws.
    static SessionFacets fromJson(const Json &json);
    bool operator==(const SessionFacets &) const = default;
};

struct AggregatedData {
    qint64 totalSessions = 0;
    QString firstDate;
    QString lastDate;
    qint64 totalMessages = 0;
    double durationHours = 0;
    qint64 gitCommits = 0;
    qint64 gitPushes = 0;
    InsightCounts toolCounts;
    InsightCounts languages;
    InsightCounts outcomes;
    InsightCounts sessionTypes;
    InsightCounts friction;
    qint64 interruptions = 0;
    qint64 toolErrors = 0;
    InsightCounts toolErrorCategories;
    double avgResponseTime = 0;
    qint64 sessionsUsingAgent = 0;
    qint64 sessionsUsingMcp = 0;
    qint64 sessionsUsingWeb = 0;
    qint64 linesAdded = 0;
    qint64 linesRemoved = 0;
    qint64 files = 0;
    qint64 daysActive = 0;
    double messagesPerDay = 0;
};

/// The model's answers: the at-a-glance object and one object per section id, each absent
/// when its call failed.
struct InsightResults {
    std::optional<Json> atAGlance;
    std::vector<std::pair<QString, std::optional<Json>>> sections;
    /// The section's answer; none when it failed or is unknown.
    std::optional<Json> section(const QString &id) const;
};

struct InsightsReport {
    bool made = false;
    int sessionCount = 0;
    QString html;
    QString atAGlance;
};

}  // namespace tl
