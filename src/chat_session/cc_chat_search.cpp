#include "chat_session/cc_chat_search.h"

#include <QFile>
#include <QPointer>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstring>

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
std::optional<QString> visibleMessageText(QByteArrayView line) {
    const std::optional<ParsedLine> parsed = readTranscriptLine(std::string_view(line.data(), size_t(line.size())));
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

// The only characters outside ASCII that lower-case to ASCII: U+0130 (to "i" and U+0307) and
// the Kelvin sign (to "k"). Where neither stands, an ASCII query matches the lower-cased text
// exactly where it matches the text with ASCII letters compared without case.
constexpr char16_t kDottedCapitalI = 0x0130;
constexpr char16_t kKelvinSign = 0x212A;

bool isAscii(const QString &text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

template <class Unit>
Unit asciiLower(Unit c) {
    return c >= 'A' && c <= 'Z' ? Unit(c + 32) : c;
}

/// Whether `hay` holds the lower-case ASCII `needle` with ASCII letters compared without case.
/// Candidates are found by memchr on the first byte's two cases, so the scan runs at memory speed.
bool holdsAsciiCaseless(QByteArrayView hay, QByteArrayView needle) {
    const qsizetype n = needle.size();
    if (hay.size() < n) return false;
    const char lower = needle[0];
    const char upper = lower >= 'a' && lower <= 'z' ? char(lower - 32) : lower;
    const char *at = hay.data();
    const char *last = hay.data() + hay.size() - n;  // the last place a match can start
    const auto next = [&](const char *from, char c) -> const char * {
        if (from > last) return nullptr;
        return static_cast<const char *>(std::memchr(from, c, size_t(last - from + 1)));
    };
    const char *nextLower = next(at, lower);
    const char *nextUpper = upper == lower ? nullptr : next(at, upper);
    while (nextLower || nextUpper) {
        const char *candidate = !nextUpper || (nextLower && nextLower < nextUpper) ? nextLower : nextUpper;
        qsizetype i = 1;
        while (i < n && asciiLower(candidate[i]) == needle[i]) ++i;
        if (i == n) return true;
        if (candidate == nextLower) nextLower = next(candidate + 1, lower);
        else nextUpper = next(candidate + 1, upper);
    }
    return false;
}

/// Whether `text` lower-cased (as QString::toLower makes it) holds the lower-case `needle`.
bool holdsLowered(QStringView text, const QString &needle) {
    if (isAscii(needle) && !text.contains(QChar(kDottedCapitalI)) && !text.contains(QChar(kKelvinSign))) {
        const qsizetype n = needle.size();
        for (qsizetype at = 0; at + n <= text.size(); ++at) {
            qsizetype i = 0;
            while (i < n && asciiLower(text[at + i].unicode()) == needle[i].unicode()) ++i;
            if (i == n) return true;
        }
        return false;
    }
    return text.toString().toLower().contains(needle);
}

/// What the bytes of a UTF-8 text tell of whether it holds `needle` once lower-cased: no, yes,
/// or none when only the decoded text can tell. Most transcripts are passed over this way
/// without being decoded and lower-cased.
std::optional<bool> bytesHoldLowered(QByteArrayView raw, const QString &needle) {
    if (isAscii(needle)) {
        const bool held = holdsAsciiCaseless(raw, needle.toLatin1());
        if (held || (!raw.contains("\xC4\xB0") && !raw.contains("\xE2\x84\xAA"))) return held;
        return std::nullopt;
    }
    // Otherwise the longest run of characters that nothing else lower-cases to (no case of their
    // own and no cased letter: CJK, digits, punctuation) must stand in the bytes as it is.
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
    if (!longest.isEmpty() && !raw.contains(longest.toUtf8())) return false;
    return std::nullopt;
}

/// What one transcript gave the search: the shown text of its first matching message (white
/// space runs made one space), or why the file could not be read.
struct TranscriptMatch {
    std::optional<QString> text;
    QString error;
};

/// Runs on the thread pool: the file read whole, passed over when its bytes cannot hold the
/// needle, else searched line by line in the text the chat shows.
TranscriptMatch matchTranscript(const QString &file, const QString &needle) {
    QFile f(file);
    if (!f.exists()) return {};
    if (!f.open(QIODevice::ReadOnly)) return {std::nullopt, QStringLiteral("Cannot read ") + file};
    const QByteArray raw = f.readAll();
    const std::optional<bool> held = bytesHoldLowered(raw, needle);
    if (held == false) return {};
    // Lines are decoded from the bytes as they are; text that is not UTF-8 goes through its
    // decoded form (invalid sequences replaced), as the whole-text test sees it.
    if (!held && !holdsLowered(QString::fromUtf8(raw), needle)) return {};
    QByteArray valid;
    QByteArrayView lines = raw;
    if (!QByteArrayView(raw).isValidUtf8()) {
        valid = QString::fromUtf8(raw).toUtf8();
        lines = valid;
    }
    for (qsizetype from = 0; from <= lines.size();) {
        qsizetype end = lines.indexOf('\n', from);
        if (end < 0) end = lines.size();
        const QByteArrayView line = lines.sliced(from, end - from);
        from = end + 1;
        const std::optional<QString> visible = visibleMessageText(line);
        if (visible && holdsLowered(*visible, needle)) return {visible->simplified(), {}};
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
    std::vector<QString> files(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i].title.toLower().contains(needle)) continue;
        auto fileOf = store->sessionFileOf(sessions[i].sessionId);
        files[i] = co_await std::move(fileOf);
    }
    // The future is named: a temporary in the awaited expression is destroyed twice by GCC.
    QFuture<std::vector<TranscriptMatch>> reading = QtConcurrent::run([files, needle] {
        return QtConcurrent::blockingMapped<std::vector<TranscriptMatch>>(
            files, [&needle](const QString &file) { return file.isEmpty() ? TranscriptMatch{} : matchTranscript(file, needle); });
    });
    const std::vector<TranscriptMatch> matches = co_await reading;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const LogOption &s = sessions[i];
        if (files[i].isEmpty()) {
            hits.push_back({s.sessionId, s.title, s.title});
            continue;
        }
        const TranscriptMatch &match = matches[i];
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
