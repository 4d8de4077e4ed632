#include "chat_session/cc_chat_search.h"

#include <QFile>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <functional>

#include <qcoro/qcorofuture.h>

#include "services/sync/session_store/session_store.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "types/message.h"
#include "utils/errors.h"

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

/// Whether the lower-cased form of the UTF-8 text `raw` (as QString::toLower makes it) may hold
/// `needle` (lower case), decided on the bytes: false only where it cannot, so that most
/// transcripts are passed over without decoding and lower-casing them.
bool mayHoldLowered(QByteArrayView raw, const QString &needle) {
    // The only characters outside ASCII that lower-case to ASCII: U+0130 (to "i" and U+0307)
    // and the Kelvin sign (to "k").
    if (raw.contains("\xC4\xB0") || raw.contains("\xE2\x84\xAA")) return true;
    bool ascii = true;
    for (const QChar c : needle) ascii = ascii && c.unicode() < 0x80;
    if (ascii) {
        const QByteArray bytes = needle.toLatin1();
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        const std::boyer_moore_horspool_searcher search(
            bytes.begin(), bytes.end(), [&](char c) { return std::hash<char>()(lower(c)); },
            [&](char a, char b) { return lower(a) == lower(b); });
        return std::search(raw.begin(), raw.end(), search) != raw.end();
    }
    // Otherwise the longest run of characters that nothing else lower-cases to (no case of
    // their own and no cased letter: CJK, digits, punctuation) must stand in the bytes as it is.
    const auto fixed = [](QChar c) {
        const QChar::Category k = c.category();
        return !c.isSurrogate() && c.toUpper() == c && c.toLower() == c && c.unicode() != 0x0307 &&
               k != QChar::Letter_Uppercase && k != QChar::Letter_Lowercase && k != QChar::Letter_Titlecase;
    };
    QStringView longest;
    for (qsizetype i = 0; i < needle.size();) {
        qsizetype j = i;
        while (j < needle.size() && fixed(needle[j])) ++j;
        if (j - i > longest.size()) longest = QStringView(needle).mid(i, j - i);
        i = j + 1;
    }
    return longest.isEmpty() || raw.contains(longest.toUtf8());
}

/// What one transcript gave the search: the shown text of its first matching message (white
/// space runs made one space), or why the file could not be read.
struct TranscriptMatch {
    std::optional<QString> text;
    QString error;
};

/// Runs on the thread pool: the file read whole, passed over when its bytes cannot hold the
/// needle, else lower-cased and searched line by line.
TranscriptMatch matchTranscript(const QString &file, const QString &needle) {
    QFile f(file);
    if (!f.exists()) return {};
    if (!f.open(QIODevice::ReadOnly)) return {std::nullopt, QStringLiteral("Cannot read ") + file};
    const QByteArray raw = f.readAll();
    if (!mayHoldLowered(raw, needle)) return {};
    const QString text = QString::fromUtf8(raw);
    if (!text.toLower().contains(needle)) return {};
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        const std::optional<QString> visible = visibleMessageText(line);
        if (visible && visible->toLower().contains(needle)) return {visible->simplified(), {}};
    }
    return {};
}
}  // namespace

QCoro::Task<std::vector<DurevudChatSearchHit>> searchFullText(std::shared_ptr<SessionStore> store, QString query) {
    std::vector<DurevudChatSearchHit> hits;
    const QString needle = query.trimmed().toLower();
    if (needle.isEmpty() || !store) co_return hits;
    auto list = store->listRecentSessions(kChatSearchSessionLimit);
    const std::vector<LogOption> sessions = co_await std::move(list);
    // A title hit spares the transcript; the others are read side by side on the thread pool.
    std::vector<std::optional<QFuture<TranscriptMatch>>> reads(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i].title.toLower().contains(needle)) continue;
        auto fileOf = store->_sessionFileOf(sessions[i].sessionId);
        const QString file = co_await std::move(fileOf);
        reads[i] = QtConcurrent::run(matchTranscript, file, needle);
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const LogOption &s = sessions[i];
        if (!reads[i]) {
            hits.push_back({s.sessionId, s.title, s.title});
            continue;
        }
        const TranscriptMatch match = co_await *reads[i];
        if (!match.error.isEmpty()) throw StateError(match.error);
        if (!match.text) continue;
        QString snippet = *match.text;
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
