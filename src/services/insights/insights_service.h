#pragma once
// The "/insights" report over all of the user's stored conversations: statistics worked out
// from each transcript, facets the model extracts from each transcript (both cached on disk
// per session and never refreshed), sums over all sessions, seven narrative sections and an
// "At a Glance" summary from the model, and one HTML page.
//
// Transcripts and model answers are outside text: the page escapes every one of them, and a
// session id becomes a cache file name only when it is a plain file name.
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/insights/insights_types.h"
#include "types/log_option.h"

namespace tl {

class Message;
using MessagePtr = std::shared_ptr<const Message>;
using MessageList = std::vector<MessagePtr>;

/// One JSON completion with an empty system prompt: the user prompt, extra attempts and an
/// output limit (none: the client's default). Throws when no object comes back.
struct InsightsCall {
    QString userPrompt;
    int retries = 2;
    std::optional<qint64> maxTokens;
};
using InsightsCompletion = std::function<QCoro::Task<Json>(InsightsCall call)>;

struct InsightsSources {
    std::function<QCoro::Task<std::vector<LogOption>>()> listSessions;
    std::function<QCoro::Task<MessageList>(QString sessionId)> loadSession;
};

class InsightsService {
public:
    /// `supportDir`: the application-support folder holding the "insights" caches.
    InsightsService(InsightsSources sources, InsightsCompletion completion, QString supportDir);

    QCoro::Task<InsightsReport> generate();

    static SessionMeta extractSessionMeta(const LogOption &entry, const MessageList &messages);
    static AggregatedData aggregateData(const std::vector<SessionMeta> &metas,
                                        const std::map<QString, SessionFacets> &facets);

    /// (added, removed) lines between two texts by their longest common subsequence of lines.
    static std::pair<qint64, qint64> diffLineCounts(const QString &oldText, const QString &newText);
    static QString toolErrorCategory(const QString &text);
    static bool looksLikeToolError(const QString &text);

    static QString dataContext(const AggregatedData &data, const QString &summaries, const QString &frictionDetails);
    /// The section ids in their order, each with its prompt.
    static std::vector<std::pair<QString, QString>> sectionPrompts();
    static QString generateHtmlReport(const AggregatedData &data, const InsightResults &results);
    static QString atAGlanceText(const InsightResults &results);

private:
    QCoro::Task<std::optional<SessionFacets>> _extractFacets(SessionMeta meta, MessageList messages);
    static QString _formatTranscript(const MessageList &messages);
    static std::optional<QString> _firstUserPrompt(const MessageList &messages);
    static QString _facetsPrompt(const QString &transcript);
    std::optional<SessionMeta> _loadCachedSessionMeta(const QString &sessionId) const;
    void _saveSessionMeta(const SessionMeta &meta) const;
    std::optional<SessionFacets> _loadCachedFacets(const QString &sessionId) const;
    void _saveFacets(const SessionFacets &facets) const;
    // ---- narrative and page ----
    QCoro::Task<InsightResults> _generateParallelInsights(AggregatedData data, std::vector<SessionFacets> facets);
    QCoro::Task<std::optional<Json>> _generateSectionInsight(QString prompt);
    QCoro::Task<std::optional<Json>> _generateAtAGlance(InsightResults results, QString dataText);
    static QString _atAGlancePrompt(const InsightResults &results, const QString &dataText);
    static QString _topN(const InsightCounts &counts);
    static QString _mapStr(const InsightCounts &counts);
    /// Each element (an object, else the run fails) as "- " + `format`, joined by line breaks.
    static QString _list(const Json &list, const std::function<QString(const Json &)> &format);

    std::optional<QString> cacheFile(const QString &kind, const QString &sessionId) const;

    InsightsSources _sources;
    InsightsCompletion _completion;
    QString _supportDir;
};

/// The Markdown answer of "/insights" for a finished report and the page's path.
QString insightsCommandAnswer(const InsightsReport &report, const QString &reportPath);

}  // namespace tl
