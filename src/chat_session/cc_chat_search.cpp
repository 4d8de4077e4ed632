#include "chat_session/cc_chat_search.h"

#include <QPointer>

#include "services/sync/session_store/session_store.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "types/message.h"

namespace tl {

namespace {
constexpr int kChatSearchSessionLimit = 50;
constexpr int kChatSearchSnippetLength = 80;

/// What the chat shows of one transcript line as text: a user's own message or the text of an
/// assistant reply. Tool results, meta and system entries, and the JSON around the text are
/// never searched, so a query such as "type" or a word of a hidden prompt finds nothing.
std::optional<QString> visibleMessageText(QStringView line) {
    const QByteArray utf8 = line.toUtf8();
    const std::optional<ParsedLine> parsed = readTranscriptLine(std::string_view(utf8.constData(), utf8.size()));
    if (!parsed || !parsed->message || parsed->message->isMeta || parsed->message->isVisibleInTranscriptOnly)
        return std::nullopt;
    const Message &message = *parsed->message;
    if (const auto *user = message.as<UserMessage>()) {
        if (!user->isRenderable()) return std::nullopt;
        return user->content;
    }
    if (message.as<AssistantMessage>()) return message.content();
    return std::nullopt;
}
}  // namespace

QCoro::Task<std::vector<DurevudChatSearchHit>> searchFullText(std::shared_ptr<SessionStore> store, QString query) {
    std::vector<DurevudChatSearchHit> hits;
    const QString needle = query.trimmed().toLower();
    if (needle.isEmpty() || !store) co_return hits;
    auto list = store->listSessions();
    const std::vector<LogOption> sessions = co_await std::move(list);
    const std::size_t count = std::min<std::size_t>(sessions.size(), kChatSearchSessionLimit);
    for (std::size_t i = 0; i < count; ++i) {
        const LogOption &s = sessions[i];
        if (s.title.toLower().contains(needle)) {
            hits.push_back({s.sessionId, s.title, s.title});
            continue;
        }
        auto read = store->readRawJsonl(s.sessionId);
        const QString text = co_await std::move(read);
        if (!text.toLower().contains(needle)) continue;
        std::optional<QString> found;
        for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
            const std::optional<QString> visible = visibleMessageText(line);
            if (visible && visible->toLower().contains(needle)) {
                found = visible->simplified();
                break;
            }
        }
        if (!found) continue;
        QString snippet = *found;
        if (snippet.size() > kChatSearchSnippetLength)
            snippet = snippet.left(kChatSearchSnippetLength) + QStringLiteral("…");
        hits.push_back({s.sessionId, s.title, snippet});
    }
    co_return hits;
}

DurevudChatSearchController::DurevudChatSearchController(Search search, QObject *parent, int debounceMs)
    : QObject(parent), _search(std::move(search)) {
    _debounce.setSingleShot(true);
    _debounce.setInterval(debounceMs);
    connect(&_debounce, &QTimer::timeout, this, &DurevudChatSearchController::run);
}

void DurevudChatSearchController::setSearch(Search search) {
    _search = std::move(search);
    const QString q = _query;
    _query.clear();
    setQuery(q);
}

void DurevudChatSearchController::setQuery(const QString &query) {
    const QString trimmed = query.trimmed();
    if (trimmed == _query && _status != Status::idle) return;
    _query = trimmed;
    Q_EMIT queryChanged();
    ++_generation;  // a search still running for an older text is dropped
    _debounce.stop();
    if (trimmed.isEmpty()) {
        setState(Status::idle, {}, {});
        return;
    }
    setState(Status::loading, {}, {});
    _debounce.start();
}

void DurevudChatSearchController::setState(Status status, std::vector<DurevudChatSearchHit> results, QString error) {
    _status = status;
    _results = std::move(results);
    _error = std::move(error);
    Q_EMIT resultsChanged();
}

void DurevudChatSearchController::run() {
    const QString query = _query;
    if (query.isEmpty()) return;
    if (!_search) {
        setState(Status::ready, {}, {});
        return;
    }
    ++_started;
    const quint64 generation = ++_generation;
    QPointer<DurevudChatSearchController> guard(this);
    [](QPointer<DurevudChatSearchController> self, Search search, QString q, quint64 gen) -> QCoro::Task<void> {
        try {
            auto find = search(q);
            std::vector<DurevudChatSearchHit> hits = co_await std::move(find);
            if (self && self->_generation == gen) self->setState(Status::ready, std::move(hits), {});
        } catch (const std::exception &e) {
            if (self && self->_generation == gen) self->setState(Status::error, {}, QString::fromUtf8(e.what()));
        }
    }(guard, _search, query, generation);
}

}  // namespace tl
