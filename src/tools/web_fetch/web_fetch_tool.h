#pragma once
// The tool the model calls as "WebFetch": downloads one page, turns it into Markdown and
// answers the model's question about it with a second model call, so that the page itself does
// not enter the conversation. Results are cached per conversation for 15 minutes under the URL
// and the question; a redirect to another host is reported, never followed silently.
#include "tool.h"

#include <QDateTime>

#include <functional>
#include <memory>
#include <vector>

namespace tl {

class WebFetchHttpClient;

class WebFetchTool : public DataOnlyAiTool {
public:
    /// Answers a prompt with the conversation's chat model.
    using Summariser = std::function<QCoro::Task<QString>(QString prompt)>;

    static constexpr qint64 kCacheTtlSeconds = 900;
    static constexpr qint64 kMaxBodyBytes = 5242880;
    static constexpr int kMaxMarkdownChars = 50000;
    static constexpr int kDefaultTimeoutMs = 30000;

    /// A null client gets a new platform client.
    explicit WebFetchTool(Summariser summariser, std::shared_ptr<WebFetchHttpClient> client = nullptr);
    ~WebFetchTool() override;

    QString name() const override { return QStringLiteral("WebFetch"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override { return QStringLiteral("fetch and extract content from a URL"); }
    bool isReadOnlyTool() const override { return true; }
    bool isConcurrencySafe() const override { return true; }
    QString userFacingName(const Json &) const override { return QStringLiteral("Fetch"); }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> getToolUseSummary(const Json &input) const override;
    std::optional<QString> getActivityDescription(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

    /// The prompt the secondary model gets for a page.
    static QString makeSecondaryModelPrompt(const QString &markdown, const QString &prompt, bool preapproved);
    static QString statusTextFromCode(int code);

    // Test seams: the whole-response time-out and the clock of the cache.
    void setTimeoutMsForTesting(int ms) { _timeoutMs = ms; }
    void setClockForTesting(std::function<QDateTime()> clock) { _clock = std::move(clock); }

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    struct CacheEntry {
        QDateTime fetchedAt;
        qint64 bytes = 0;
        int code = 0;
        QString codeText;
        QString result;
    };

    void gcCache(const QDateTime &now);
    QString decodeBody(const QByteArray &body, const QString &contentType) const;

    Summariser _summariser;
    std::shared_ptr<WebFetchHttpClient> _client;
    std::vector<std::pair<QString, CacheEntry>> _cache;
    int _timeoutMs = kDefaultTimeoutMs;
    std::function<QDateTime()> _clock;
};

}  // namespace tl
