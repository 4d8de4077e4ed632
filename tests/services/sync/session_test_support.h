#pragma once
// Shared pieces of the session store tests: a temporary app-data folder, message builders
// and an in-memory metadata cache.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <algorithm>

#include "services/sync/session_store/session_metadata_cache.h"
#include "services/sync/session_store/session_store.h"
#include "utils/file_tools_sandbox.h"
#include "types/message.h"

namespace tl::test {

inline QString newSessionId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

/// A store for "user-1" on a temporary app-data folder, with a fixed installation id.
struct SessionFixture {
    QTemporaryDir root;
    SessionFixture() { FileToolsSandbox::setAppDataRootForTesting(root.path()); }
    ~SessionFixture() { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    static InstallationIdAccess fixedInstallation(const QString &id = QStringLiteral("install-1")) {
        InstallationIdAccess sources;
        sources.platformId = [id]() -> std::optional<QString> { return id; };
        return sources;
    }
    std::unique_ptr<SessionStore> store(std::shared_ptr<SessionMetadataCache> cache = nullptr,
                                        const QString &userId = QStringLiteral("user-1"),
                                        std::shared_ptr<BackendClock> clock = nullptr) {
        return std::make_unique<SessionStore>(std::move(cache), userId, fixedInstallation(), std::move(clock));
    }
    QString sessionsDir(const QString &project, const QString &userId = QStringLiteral("user-1")) const {
        return root.path() + QStringLiteral("/user_") + userId + QStringLiteral("/projects/") + project +
               QStringLiteral("/sessions");
    }
    QString file(const QString &project, const QString &sessionId) const {
        return sessionsDir(project) + QLatin1Char('/') + sessionId + QStringLiteral(".jsonl");
    }
    static void writeFile(const QString &path, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
    }
    static QByteArray readFile(const QString &path) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    /// Returns once a write made now is dated after `t`. A kernel that dates writes by its coarse
    /// clock can date one up to a tick (1-10 ms) before the time the store stamped on a file a
    /// moment earlier; a write a test means to be the newest waits for that clock to pass.
    void waitUntilWritesAreDatedAfter(const QDateTime &t) const {
        const QString probe = root.path() + QStringLiteral("/clock-probe");
        for (int i = 0; i < 1000; ++i) {
            writeFile(probe, QByteArray::number(i));
            if (QFileInfo(probe).lastModified() > t) return;
            QThread::msleep(1);
        }
    }
    /// The file's lines as JSON objects (blank lines left out).
    static std::vector<Json> lines(const QString &path) {
        std::vector<Json> out;
        for (const QByteArray &line : readFile(path).split('\n'))
            if (!line.trimmed().isEmpty()) out.push_back(Json::parse(line.toStdString(), nullptr, false));
        return out;
    }
};

inline Timestamp at(int second) { return Timestamp::fromMsecsSinceEpoch(1'700'000'000'000LL + second * 1000LL); }

inline std::shared_ptr<UserMessage> userMsg(const QString &text, int second = 0) {
    auto m = std::make_shared<UserMessage>(text);
    m->timestamp = at(second);
    return m;
}
inline std::shared_ptr<AssistantMessage> assistantMsg(const QString &text, const QStringList &toolCalls = {},
                                                      int second = 0) {
    std::vector<ContentBlock> blocks;
    if (!text.isEmpty()) blocks.emplace_back(TextBlock{text});
    for (const QString &id : toolCalls) blocks.emplace_back(ToolUseBlock{id, QStringLiteral("Bash"), Json::object()});
    auto m = std::make_shared<AssistantMessage>(std::move(blocks));
    m->timestamp = at(second);
    return m;
}
inline std::shared_ptr<UserMessage> toolResult(const QString &callId, int second = 0) {
    auto m = std::make_shared<UserMessage>(QStringLiteral("result of ") + callId);
    m->toolCallId = callId;
    m->toolName = QStringLiteral("Bash");
    m->timestamp = at(second);
    return m;
}
inline std::shared_ptr<SystemMessage> systemMsg(SystemSubtype subtype, const std::optional<QString> &content = {},
                                                Json payload = Json::object()) {
    auto m = std::make_shared<SystemMessage>(subtype);
    m->content = content;
    m->payload = std::move(payload);
    return m;
}

inline QStringList uuidsOf(const MessageList &messages) {
    QStringList out;
    for (const MessagePtr &m : messages) out << m->uuid;
    return out;
}
inline QStringList contentsOf(const MessageList &messages) {
    QStringList out;
    for (const MessagePtr &m : messages) out << m->content().value_or(QString());
    return out;
}

/// Summaries kept in memory, with the same contract as the database-backed cache.
class MemoryMetadataCache : public SessionMetadataCache {
public:
    QHash<QString, LogOption> rows;
    int retainCalls = 0;
    QCoro::Task<std::optional<LogOption>> getById(QString sessionId) override {
        if (!rows.contains(sessionId)) co_return std::nullopt;
        co_return rows.value(sessionId);
    }
    QCoro::Task<void> upsert(LogOption meta) override {
        rows.insert(meta.sessionId, meta);
        co_return;
    }
    QCoro::Task<std::vector<LogOption>> list() override {
        std::vector<LogOption> out;
        for (const LogOption &row : rows)
            if (!row.deleted) out.push_back(row);
        std::sort(out.begin(), out.end(), [](const LogOption &a, const LogOption &b) { return a.modified > b.modified; });
        co_return out;
    }
    QCoro::Task<void> retainOnly(QSet<QString> sessionIds) override {
        ++retainCalls;
        for (const QString &id : rows.keys())
            if (!sessionIds.contains(id)) rows.remove(id);
        co_return;
    }
};

}  // namespace tl::test
