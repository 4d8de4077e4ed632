#include "services/sync/session_store/session_store.h"

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <coroutine>

#include <qcoro/qcorofuture.h>

#include "services/sync/session_store/session_metadata_cache.h"
#include "services/sync/session_store/session_paths.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "services/sync/session_store/session_write_queue.h"
#include "types/message.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/log.h"

namespace tl {

namespace {

// The chain is followed over every line of a transcript on each load: a message's kind is read
// from kind() rather than through a dynamic_cast per line and question.
const SystemMessage *systemOf(const Message &m) {
    return m.kind() == MessageKind::system ? static_cast<const SystemMessage *>(&m) : nullptr;
}

bool isSessionMetadataLine(const Message &m) {
    const auto *system = systemOf(m);
    if (!system) return false;
    switch (system->subtype) {
    case SystemSubtype::aiTitle:
    case SystemSubtype::userTitle:
    case SystemSubtype::forkedFrom:
    case SystemSubtype::projectId:
    case SystemSubtype::modelId: return true;
    default: return false;
    }
}

bool isCompactBoundaryLine(const Message &m) {
    const auto *system = systemOf(m);
    return system && system->subtype == SystemSubtype::compactBoundary;
}

std::optional<QString> toolResultCallIdOf(const Message &m) {
    if (m.kind() != MessageKind::user) return std::nullopt;
    return static_cast<const UserMessage &>(m).toolCallId;
}

bool isToolResultLine(const Message &m) {
    return m.kind() == MessageKind::user && static_cast<const UserMessage &>(m).toolCallId.has_value();
}

QString dumpTranscriptLine(const Json &j) { return QString::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace)); }

/// The message's object with "parent_uuid" set right after "timestamp" (null for a root), or
/// without the key for lines that never carry one.
Json withParentUuidKey(const Json &object, bool keyless, const std::optional<QString> &parent) {
    if (!object.is_object()) return object;
    Json out = Json::object();
    bool placed = false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == "parent_uuid") continue;
        out[it.key()] = it.value();
        if (!keyless && it.key() == "timestamp") {
            out["parent_uuid"] = parent ? Json(*parent) : Json();
            placed = true;
        }
    }
    if (!keyless && !placed) out["parent_uuid"] = parent ? Json(*parent) : Json();
    return out;
}

/// The chain of a transcript's lines; `lastLines`: each uuid's last line, when known already.
MessageList chainFromLines(const std::vector<ParsedLine> &lines, const QHash<QString, qsizetype> *lastLines);

}  // namespace

// ---------------------------------------------------------------------------------------------

struct SessionStore::ChainState {
    /// Each uuid of the file with the position of its last line among the lines read, which the
    /// load links its chain by; -1 for one appended since.
    QHash<QString, qsizetype> uuids;
    std::optional<QString> tail;
    QHash<QString, QString> toolUseOwner;  // tool-use id → assistant uuid
    // The session's summary as of the same lines, when they were read whole.
    std::optional<TranscriptSummary> summary;

    static ChainState of(const std::vector<ParsedLine> &lines);
};

struct SessionStore::ChainCacheEntry {
    QString file;
    FileStamp stamp;
    ChainState state;
};

SessionStore::SessionStore(std::shared_ptr<SessionMetadataCache> metadataCache, QString userId,
                           InstallationIdAccess idAccess, std::shared_ptr<BackendClock> clock)
    : _userId(std::move(userId)),
      _metadataCache(std::move(metadataCache)),
      _installation([this] { return _userId; }, std::move(idAccess)),
      _clock(clock ? std::move(clock) : std::make_shared<BackendClock>()),
      _flushLock(std::make_shared<SessionWriteLock>()) {}

SessionStore::~SessionStore() = default;

std::shared_ptr<SessionWriteLock> SessionStore::_lockFor(const QString &sessionId) {
    auto &lock = _writeLocks[sessionId];
    if (!lock) lock = std::make_shared<SessionWriteLock>();
    return lock;
}

// ---- Project of a session ----

std::optional<QString> SessionStore::_scanProjectFor(const QString &sessionId) const {
    if (!SessionPaths::isPlainName(sessionId)) return std::nullopt;
    const QDir projects(SessionPaths::projectsRoot(_userId));
    if (!projects.exists()) return std::nullopt;
    const QString fileName = sessionId + QStringLiteral(".jsonl");
    for (const QFileInfo &entry : projects.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::NoSort)) {
        // A folder name only becomes a project id when it could be one.
        if (!SessionPaths::isPlainName(entry.fileName())) continue;
        if (QFileInfo::exists(entry.filePath() + QStringLiteral("/sessions/") + fileName)) return entry.fileName();
    }
    return std::nullopt;
}

std::optional<QString> SessionStore::knownProjectOf(const QString &sessionId) {
    if (const QString known = _projectOf.value(sessionId); !known.isEmpty()) return known;
    const std::optional<QString> found = _scanProjectFor(sessionId);
    if (found) _projectOf.insert(sessionId, *found);
    return found;
}

QCoro::Task<QString> SessionStore::projectIdFor(QString sessionId) {
    if (const QString known = _projectOf.value(sessionId); !known.isEmpty()) co_return known;
    // A copy: a sign-out detaches the cache while the lookup waits, and the lookup keeps it.
    if (const std::shared_ptr<SessionMetadataCache> cache = _metadataCache) {
        std::optional<LogOption> row;
        try {
            auto task = cache->getById(sessionId);
            row = co_await std::move(task);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[SessionStore] metadata lookup failed: ") + QString::fromUtf8(e.what()));
        }
        // A cached project id comes from a synced row: it must be a name this system makes.
        if (row && row->projectId && SessionPaths::isValidProjectId(*row->projectId)) {
            _projectOf.insert(sessionId, *row->projectId);
            co_return *row->projectId;
        }
    }
    if (auto found = _scanProjectFor(sessionId)) {
        _projectOf.insert(sessionId, *found);
        co_return *found;
    }
    co_return kDefaultSandboxProject;
}

QCoro::Task<QString> SessionStore::sessionFileOf(const QString &sessionId) {
    auto projectIdForTask = projectIdFor(sessionId);
    const QString projectId = co_await std::move(projectIdForTask);
    co_return SessionPaths::sessionFile(_userId, projectId, sessionId);
}

QCoro::Task<QString> SessionStore::readRawJsonl(QString sessionId) {
    auto sessionFileOfTask = sessionFileOf(sessionId);
    const QString file = co_await std::move(sessionFileOfTask);
    QFile f(file);
    if (!f.exists()) co_return QString();
    if (!f.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + file);
    co_return QString::fromUtf8(f.readAll());
}

// ---- Answers cut off by a crash ----

void SessionStore::savePartialAnswer(const QString &sessionId, const QString &text) {
    try {
        Json kept = Json::object();
        kept["text"] = text;
        writeFileAtomic(SessionPaths::partialAnswerFile(_userId, sessionId), jsonBytes(kept));
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[session-store] keeping the streamed answer of ") + sessionId + QStringLiteral(" failed: ") +
                QString::fromUtf8(e.what()));
    }
}

void SessionStore::clearPartialAnswer(const QString &sessionId) {
    try {
        QFile::remove(SessionPaths::partialAnswerFile(_userId, sessionId));
    } catch (const std::exception &) {
        // an id that is no plain name has no kept answer
    }
}

QCoro::Task<bool> SessionStore::recoverPartialAnswer(QString sessionId) {
    QString file;
    try {
        file = SessionPaths::partialAnswerFile(_userId, sessionId);
    } catch (const std::exception &) {
        co_return false;
    }
    QString text;
    if (const std::optional<QByteArray> bytes = readFileBytes(file)) {
        const std::optional<Json> kept = parseJson(*bytes);
        QFile::remove(file);
        if (kept && kept->is_object() && kept->contains("text") && (*kept)["text"].is_string())
            text = QString::fromStdString((*kept)["text"].get<std::string>());
    }
    auto load = loadSession(sessionId);
    const MessageList messages = co_await std::move(load);
    // Only a prompt left without its answer takes the kept text; an answer that reached the
    // transcript before the crash stands as it is.
    const auto last = std::find_if(messages.rbegin(), messages.rend(), [](const MessagePtr &m) {
        return m->as<AssistantMessage>() || (m->as<UserMessage>() && !m->as<UserMessage>()->isMeta);
    });
    const UserMessage *prompt = last == messages.rend() ? nullptr : (*last)->as<UserMessage>();
    if (!prompt) co_return false;
    auto answer = std::make_shared<AssistantMessage>();
    if (!text.trimmed().isEmpty()) {
        answer->contentBlocks.emplace_back(TextBlock{text});
        answer->finishReason = QStringLiteral("interrupted");
    } else {
        // Another device's prompt may still be answered there, and one of this run is answered
        // by a turn of this run (which keeps its answer in memory until the disk takes it).
        // Content in markup is a shell command's or a local command's, which no model answers.
        auto own = deviceId();
        const QString device = co_await std::move(own);
        if (prompt->toolCallId || prompt->content.startsWith(u'<') || prompt->turnDeviceId != device ||
            !(prompt->timestamp < _madeAt))
            co_return false;
        answer->contentBlocks.emplace_back(TextBlock{QString()});
        answer->finishReason = QStringLiteral("unsaved");
    }
    try {
        auto append = appendEntries(sessionId, MessageList{answer});
        co_await std::move(append);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionStore] the recovered answer of ") + sessionId + QStringLiteral(" waits in memory: ") +
                QString::fromUtf8(e.what()));
    }
    co_return true;
}

// ---- Append ----

SessionStore::ChainState SessionStore::_loadChainState(const QString &sessionId, const QString &file) {
    const FileStamp stamp = fileStamp(file);
    if (!stamp.exists || stamp.size == 0) {
        _chainCache.remove(sessionId);
        return {};
    }
    if (auto cached = _chainCache.value(sessionId); cached && cached->file == file && cached->stamp == stamp)
        return cached->state;
    std::optional<TranscriptSummary> summary;
    std::vector<ParsedLine> lines;
    try {
        lines = readTranscriptFile(file, sessionId, nullptr, &summary);
    } catch (const StateError &e) {
        throw _unreadableTranscript(e.message());
    }
    ChainState state = ChainState::of(lines);
    state.summary = std::move(summary);
    return state;
}

SessionStore::ChainState SessionStore::ChainState::of(const std::vector<ParsedLine> &lines) {
    ChainState state;
    state.uuids.reserve(qsizetype(lines.size()));
    for (size_t i = 0; i < lines.size(); ++i) {
        const Message &m = *lines[i].message;
        state.uuids.insert(m.uuid, qsizetype(i));  // a later line replaces an earlier one
        if (m.kind() == MessageKind::assistant) {
            const auto *assistant = static_cast<const AssistantMessage *>(&m);
            for (const auto &block : assistant->contentBlocks)
                if (const auto *use = block.as<ToolUseBlock>()) state.toolUseOwner.insert(use->toolCallId, m.uuid);
        }
        if (!isSessionMetadataLine(m)) state.tail = m.uuid;
    }
    return state;
}

QCoro::Task<int> SessionStore::appendEntries(QString sessionId, MessageList messages) {
    if (messages.empty()) co_return 0;
    auto lock = _lockFor(sessionId);
    SessionWriteAwaiter turn{lock};
    co_await turn;
    SessionWriteGuard guard(lock);
    auto append = _appendWithUnwritten(sessionId, std::move(messages));
    co_return co_await std::move(append);
}

QCoro::Task<int> SessionStore::_appendWithUnwritten(QString sessionId, MessageList messages) {
    MessageList kept = _unwritten.take(sessionId);
    MessageList fresh;
    for (MessagePtr &message : messages) {
        if (!message) continue;
        // A newer copy of a message still waiting takes its place.
        const auto old = std::find_if(kept.begin(), kept.end(), [&](const MessagePtr &m) { return m->uuid == message->uuid; });
        if (old != kept.end()) *old = std::move(message);
        else fresh.push_back(std::move(message));
    }
    int written = 0;
    std::optional<TranscriptWriteError> failure;
    try {
        if (!kept.empty()) {
            // The kept messages continue the file where they were made: a rewind or retry since
            // moved only where the new ones go.
            std::optional<std::optional<QString>> moved;
            if (_activeTail.contains(sessionId)) moved = _activeTail.take(sessionId);
            auto append = _appendEntries(sessionId, kept);
            try {
                written += co_await std::move(append);
            } catch (...) {
                if (moved) _activeTail.insert(sessionId, *moved);
                throw;
            }
            if (moved) _activeTail.insert(sessionId, *moved);
            kept.clear();
        }
        if (!fresh.empty()) {
            auto append = _appendEntries(sessionId, fresh);
            written += co_await std::move(append);
        }
        co_return written;
    } catch (const TranscriptWriteError &e) {
        failure = e;
    } catch (...) {
        kept.insert(kept.end(), fresh.begin(), fresh.end());
        _unwritten.insert(sessionId, std::move(kept));
        throw;
    }
    kept.insert(kept.end(), fresh.begin(), fresh.end());
    logLine(QStringLiteral("[SessionStore] kept ") + QString::number(kept.size()) + QStringLiteral(" message(s) of ") + sessionId +
            QStringLiteral(" in memory: ") + failure->message());
    _unwritten.insert(sessionId, std::move(kept));
    throw StateError(notSavedText(*failure));
}

QCoro::Task<bool> SessionStore::writeUnwritten() {
    for (const QString &sessionId : _unwritten.keys()) {
        auto lock = _lockFor(sessionId);
        SessionWriteAwaiter turn{lock};
        co_await turn;
        SessionWriteGuard guard(lock);
        if (!_unwritten.contains(sessionId)) continue;
        try {
            auto append = _appendWithUnwritten(sessionId, {});
            co_await std::move(append);
        } catch (const std::exception &) {
            // logged by the append; the messages stay kept
        }
    }
    co_return _unwritten.isEmpty();
}

QString SessionStore::notSavedText(const TranscriptWriteError &error) {
    if (error.diskFull()) return QStringLiteral("磁盘空间已满，对话暂未保存：内容先留在内存中，磁盘有空间后自动写入。");
    return QStringLiteral("对话暂未保存（") + error.reason() + QStringLiteral("）：内容先留在内存中，下次写入时自动重试。");
}

QCoro::Task<int> SessionStore::_appendEntries(QString sessionId, MessageList messages) {
    auto sessionFileOfTask2 = sessionFileOf(sessionId);
    const QString file = co_await std::move(sessionFileOfTask2);
    ChainState state = _loadChainState(sessionId, file);

    const bool overridden = _activeTail.contains(sessionId);
    std::optional<QString> tail = overridden ? _activeTail.value(sessionId) : state.tail;
    std::optional<QString> fileTail = state.tail;  // the last chain line in file order
    QByteArray batch;
    int written = 0;
    bool conversationLines = false;
    for (const MessagePtr &message : messages) {
        if (!message || state.uuids.contains(message->uuid)) continue;
        // The state shares its sets with the kept entry, which is replaced once the lines are
        // written: dropped before the first change, the sets are changed in place instead of
        // being copied whole (one uuid per line of the transcript).
        if (written == 0) _chainCache.remove(sessionId);
        state.uuids.insert(message->uuid, -1);
        const bool metadata = isSessionMetadataLine(*message);
        const bool keyless = metadata || isCompactBoundaryLine(*message);
        std::optional<QString> parent;
        if (keyless) {
            parent = std::nullopt;
        } else if (auto callId = toolResultCallIdOf(*message)) {
            parent = state.toolUseOwner.contains(*callId) ? std::optional<QString>(state.toolUseOwner.value(*callId))
                                                          : std::nullopt;
        } else {
            parent = tail;
        }
        const QByteArray line = dumpTranscriptLine(withParentUuidKey(message->toJson(), keyless, parent)).toUtf8();
        if (state.summary) state.summary->add(readLineSummaryFields(std::string_view(line.constData(), size_t(line.size()))));
        batch += line;
        batch += '\n';
        ++written;
        conversationLines = conversationLines || !keyless;
        if (const auto *assistant = message->as<AssistantMessage>()) {
            for (const auto &block : assistant->contentBlocks)
                if (const auto *use = block.as<ToolUseBlock>()) state.toolUseOwner.insert(use->toolCallId, message->uuid);
        }
        if (!metadata) {
            tail = message->uuid;
            fileTail = message->uuid;
        }
    }
    if (written == 0) co_return 0;

    // A message written into a conversation another device deleted brings it back.
    bool restored = false;
    if (conversationLines && _remotelyDeleted.contains(sessionId)) {
        _remotelyDeleted.remove(sessionId);
        const QString tombstone = file + QStringLiteral(".deleted");
        restored = QFileInfo::exists(tombstone) && QFile::remove(tombstone);
    }
    appendWholeLines(file, batch, _clock->now());
    // The next append need not read the file again while nobody else changes it.
    state.tail = fileTail;
    auto entry = std::make_shared<ChainCacheEntry>();
    entry->file = file;
    entry->stamp = fileStamp(file);
    entry->state = std::move(state);
    _chainCache.insert(sessionId, entry);

    auto refreshCacheForTask = _refreshCacheFor(sessionId);
    co_await std::move(refreshCacheForTask);
    if (overridden) _activeTail.insert(sessionId, tail);
    _noteLocalChange(sessionId);
    if (restored && _restoreListener) _restoreListener(sessionId);
    co_return written;
}

void SessionStore::_noteLocalChange(const QString &sessionId) const {
    if (!_changeListener) return;
    try {
        _changeListener(sessionId);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionStore] noting a change of ") + sessionId + QStringLiteral(" failed: ") + QString::fromUtf8(e.what()));
    }
}

// ---- Load ----

QCoro::Task<MessageList> SessionStore::loadSession(QString sessionId) {
    auto load = _loadFromFile(sessionId);
    MessageList messages = co_await std::move(load);
    // What the disk did not take yet continues the conversation the file holds.
    if (const auto kept = _unwritten.constFind(sessionId); kept != _unwritten.constEnd()) {
        QSet<QString> shown;
        for (const MessagePtr &m : messages) shown.insert(m->uuid);
        for (const MessagePtr &m : *kept)
            if (!shown.contains(m->uuid) && !isSessionMetadataLine(*m)) messages.push_back(m);
    }
    co_return messages;
}

QCoro::Task<MessageList> SessionStore::_loadFromFile(QString sessionId) {
    auto sessionFileOfTask3 = sessionFileOf(sessionId);
    const QString file = co_await std::move(sessionFileOfTask3);
    const FileStamp stamp = fileStamp(file);
    if (!stamp.exists || stamp.size == 0) co_return MessageList{};
    for (const LoadCacheEntry &entry : _loadCache)
        if (entry.sessionId == sessionId && entry.stamp == stamp) co_return entry.messages;

    // Reading and decoding a long transcript is CPU work: it runs on a worker, the event loop
    // goes on meanwhile.
    // The file is decoded once: what the next append needs to know of it (its uuids, tail and
    // tool calls) is taken from the same lines.
    struct Loaded {
        MessageList messages;
        ChainState chain;
        bool anyLine = false;
        bool incompleteTail = false;
        std::optional<QString> error;
    };
    auto future = QtConcurrent::run([file, sessionId] {
        Loaded loaded;
        try {
            std::optional<TranscriptSummary> summary;
            const std::vector<ParsedLine> lines = readTranscriptFile(file, sessionId, &loaded.incompleteTail, &summary);
            loaded.anyLine = !lines.empty();
            loaded.chain = ChainState::of(lines);
            loaded.chain.summary = std::move(summary);
            loaded.messages = chainFromLines(lines, &loaded.chain.uuids);
        } catch (const std::exception &e) {
            loaded.error = QString::fromUtf8(e.what());
        }
        return loaded;
    });
    Loaded loaded = co_await future;
    if (loaded.incompleteTail) logIncompleteTail(sessionId);
    if (loaded.error) throw _unreadableTranscript(*loaded.error);
    MessageList result = std::move(loaded.messages);
    if (!loaded.anyLine) co_return result;
    // Only when nothing changed the file since it was stamped (an append meanwhile keeps its own).
    if (!loaded.incompleteTail && fileStamp(file) == stamp) {
        auto entry = std::make_shared<ChainCacheEntry>();
        entry->file = file;
        entry->stamp = stamp;
        entry->state = std::move(loaded.chain);
        _chainCache.insert(sessionId, entry);
    }

    std::erase_if(_loadCache, [&](const LoadCacheEntry &e) { return e.sessionId == sessionId; });
    _loadCache.push_back(LoadCacheEntry{sessionId, stamp, result});
    if (_loadCache.size() > 16) _loadCache.pop_front();
    co_return result;
}

namespace {

/// The chain of a transcript that needs no relinking (no compaction kept a segment) and whose
/// tool results all sit on the chain: nearly every transcript. Lines are addressed by their
/// position rather than through maps keyed by uuid, and a parent is first looked for among the
/// few lines before its child, where a transcript written by appendEntries keeps it. None when
/// the transcript needs the general path; the result is the one that path gives.
std::optional<MessageList> plainChainFromLines(const std::vector<ParsedLine> &lines, const QHash<QString, qsizetype> *lastLines) {
    const qsizetype n = qsizetype(lines.size());
    for (qsizetype i = n; i-- > 0;) {
        const Message &m = *lines[size_t(i)].message;
        if (!isCompactBoundaryLine(m)) continue;
        if (static_cast<const SystemMessage &>(m).preservedSegment) return std::nullopt;
        break;
    }
    // The last line of each uuid stands for it, as a later line replaces an earlier one.
    QHash<QString, qsizetype> own;
    if (!lastLines) {
        own.reserve(n);
        for (qsizetype i = 0; i < n; ++i) own.insert(lines[size_t(i)].message->uuid, i);
    }
    const QHash<QString, qsizetype> &latest = lastLines ? *lastLines : own;
    std::vector<char> isLatest(size_t(n), 0);
    for (auto it = latest.cbegin(); it != latest.cend(); ++it) isLatest[size_t(it.value())] = 1;

    // Each line's parent, as the general path links them; a uuid's last line decides.
    std::vector<std::optional<QString>> parentOf(static_cast<size_t>(n));
    const QString *previous = nullptr;
    const QString *leaf = nullptr;
    bool keySeen = false;
    for (qsizetype i = 0; i < n; ++i) {
        const Message &m = *lines[size_t(i)].message;
        if (isSessionMetadataLine(m)) continue;
        const bool toolResult = isToolResultLine(m);
        if (lines[size_t(i)].hasParentKey) {
            keySeen = true;
            parentOf[size_t(i)] = m.parentUuid;
        } else if (!toolResult || !keySeen) {
            if (previous) parentOf[size_t(i)] = *previous;
        }
        previous = &m.uuid;
        if (!toolResult) leaf = &m.uuid;
    }

    const auto lineOf = [&](const QString &uuid, qsizetype child) -> qsizetype {
        for (qsizetype j = child - 1; j >= 0 && j >= child - 4; --j)
            if (isLatest[size_t(j)] && lines[size_t(j)].message->uuid == uuid) return j;
        return latest.value(uuid, -1);
    };
    MessageList chain;
    std::vector<char> visited(size_t(n), 0);
    for (qsizetype at = leaf ? latest.value(*leaf, -1) : -1; at >= 0;) {
        if (visited[size_t(at)]) break;  // a cycle
        visited[size_t(at)] = 1;
        chain.push_back(lines[size_t(at)].message);
        const std::optional<QString> &parent = parentOf[size_t(at)];
        at = parent ? lineOf(*parent, at) : -1;
    }
    // A tool result off the chain may have to be put back beside its call: the general path's.
    for (qsizetype i = 0; i < n; ++i) {
        const Message &m = *lines[size_t(i)].message;
        if (isLatest[size_t(i)] && !visited[size_t(i)] && m.parentUuid && isToolResultLine(m)) return std::nullopt;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

}  // namespace

MessageList buildChainFromLines(const std::vector<ParsedLine> &lines) { return chainFromLines(lines, nullptr); }

namespace {

/// After a compaction that kept a segment, the segment hangs again below its anchor, and what
/// followed the anchor follows the segment's tail.
void _applyPreservedSegmentRelinks(const SessionStore::ByUuid &byUuid, const MessageList &all, SessionStore::Parents &parents) {
    std::optional<size_t> boundaryIndex;
    for (size_t i = all.size(); i-- > 0;) {
        if (isCompactBoundaryLine(*all[i])) {
            boundaryIndex = i;
            break;
        }
    }
    if (!boundaryIndex) return;
    const auto *boundary = all[*boundaryIndex]->as<SystemMessage>();
    if (!boundary->preservedSegment) return;
    const PreservedSegment &segment = *boundary->preservedSegment;
    if (!byUuid.contains(segment.anchorUuid) || !byUuid.contains(segment.headUuid) || !byUuid.contains(segment.tailUuid))
        return;

    QSet<QString> inSegment;
    QString cursor = segment.tailUuid;
    while (true) {
        if (inSegment.contains(cursor)) return;  // a cycle
        inSegment.insert(cursor);
        if (cursor == segment.headUuid) break;
        const std::optional<QString> parent = parents.value(cursor);
        if (!parent) return;
        cursor = *parent;
    }

    const std::optional<QString> oldParent = parents.value(segment.headUuid);
    parents.insert(segment.headUuid, segment.anchorUuid);
    for (auto it = parents.begin(); it != parents.end(); ++it) {
        if (it.key() != segment.headUuid && it.value() && *it.value() == segment.anchorUuid) it.value() = segment.tailUuid;
    }
    for (size_t i = 0; i <= *boundaryIndex; ++i) {
        const QString &uuid = all[i]->uuid;
        if (inSegment.contains(uuid)) continue;
        const std::optional<QString> parent = parents.value(uuid);
        if (parent && inSegment.contains(*parent)) parents.insert(uuid, oldParent);
    }
}

MessageList chainFromLines(const std::vector<ParsedLine> &lines, const QHash<QString, qsizetype> *lastLines) {
    if (std::optional<MessageList> plain = plainChainFromLines(lines, lastLines)) return std::move(*plain);
    SessionStore::ByUuid byUuid;
    byUuid.reserve(qsizetype(lines.size()));
    MessageList all;
    all.reserve(lines.size());
    for (const ParsedLine &line : lines) {
        byUuid.insert(line.message->uuid, line.message);
        all.push_back(line.message);
    }
    if (byUuid.isEmpty()) return {};

    SessionStore::Parents parents;
    parents.reserve(byUuid.size());
    std::optional<QString> previous;
    std::optional<QString> leaf;
    bool keySeen = false;
    for (size_t i = 0; i < all.size(); ++i) {
        const Message &m = *all[i];
        if (isSessionMetadataLine(m)) {
            parents.insert(m.uuid, std::nullopt);
            continue;
        }
        const bool toolResult = isToolResultLine(m);
        if (lines[i].hasParentKey) {
            keySeen = true;
            parents.insert(m.uuid, m.parentUuid);
        } else if (!toolResult) {
            parents.insert(m.uuid, previous);
        } else {
            parents.insert(m.uuid, keySeen ? std::nullopt : previous);
        }
        previous = m.uuid;
        if (!toolResult) leaf = m.uuid;
    }

    _applyPreservedSegmentRelinks(byUuid, all, parents);
    QSet<QString> visited;
    visited.reserve(byUuid.size());
    const MessageList chain = SessionStore::buildConversationChain(byUuid, leaf, parents, visited);
    return SessionStore::recoverOrphanedParallelToolResults(byUuid, all, chain, visited);
}

}  // namespace

MessageList SessionStore::buildConversationChain(const ByUuid &byUuid, const std::optional<QString> &leaf,
                                                 const Parents &parents, QSet<QString> &visited) {
    MessageList chain;
    if (!leaf) return chain;
    std::optional<QString> cursor = leaf;
    while (cursor) {
        const qsizetype seen = visited.size();
        visited.insert(*cursor);
        if (visited.size() == seen) break;  // a cycle
        const auto message = byUuid.constFind(*cursor);
        if (message == byUuid.constEnd() || !*message) break;
        chain.push_back(*message);
        const auto parent = parents.constFind(*cursor);
        if (parent == parents.constEnd()) break;
        cursor = *parent;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

MessageList SessionStore::recoverOrphanedParallelToolResults(const ByUuid &byUuid, const MessageList &all,
                                                             const MessageList &chain, QSet<QString> &visited) {
    // Tool results grouped by the parent their own line names, in file order (the latest line
    // of a uuid only, so each result stands in one group once), so equal timestamps keep the
    // order they were written in. Results the chain already holds are never put back: leaving
    // them out here lets a transcript whose results all sit on the chain (nearly every one)
    // skip the rest.
    QHash<QString, MessageList> groups;
    for (const MessagePtr &m : all) {
        if (!isToolResultLine(*m) || !m->parentUuid) continue;
        if (visited.contains(m->uuid)) continue;
        if (const auto latest = byUuid.constFind(m->uuid); latest == byUuid.constEnd() || *latest != m) continue;
        groups[*m->parentUuid].push_back(m);
    }
    if (groups.isEmpty()) return chain;

    QHash<QString, MessageList> putBack;
    for (const MessagePtr &m : chain) {
        if (m->kind() != MessageKind::assistant) continue;
        auto it = groups.constFind(m->uuid);
        if (it == groups.constEnd()) continue;
        MessageList rest;
        for (const MessagePtr &r : *it)
            if (!visited.contains(r->uuid)) rest.push_back(r);
        if (rest.empty()) continue;
        std::stable_sort(rest.begin(), rest.end(),
                         [](const MessagePtr &a, const MessagePtr &b) { return a->timestamp < b->timestamp; });
        for (const MessagePtr &r : rest) visited.insert(r->uuid);
        putBack.insert(m->uuid, std::move(rest));
    }
    if (putBack.isEmpty()) return chain;
    MessageList out;
    out.reserve(chain.size() + size_t(putBack.size()));
    for (const MessagePtr &m : chain) {
        out.push_back(m);
        if (auto it = putBack.constFind(m->uuid); it != putBack.constEnd()) out.insert(out.end(), it->begin(), it->end());
    }
    return out;
}

// ---- Metadata cache refresh and device id ----

namespace {

TranscriptSummary scanTranscriptSummary(const QString &sessionId, const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + file + QStringLiteral(": ") + f.errorString());
    const QByteArray bytes = f.readAll();
    // A read that fails part way (a disk error) would give a summary of part of the file.
    if (f.error() != QFileDevice::NoError) throw StateError(QStringLiteral("Cannot read ") + file + QStringLiteral(": ") + f.errorString());
    // A line still being written at the end is counted but need not be valid UTF-8 yet.
    const qsizetype lastEnd = bytes.lastIndexOf('\n');
    if (!QByteArrayView(bytes.constData(), lastEnd + 1).isValidUtf8())
        throw StateError(QStringLiteral("Transcript of session ") + sessionId + QStringLiteral(" is not valid UTF-8"));
    TranscriptSummary summary;
    for (qsizetype start = 0; start < bytes.size();) {
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0) end = bytes.size();
        const QByteArrayView line = QByteArrayView(bytes).sliced(start, end - start).trimmed();
        start = end + 1;
        if (line.isEmpty()) continue;
        summary.add(readLineSummaryFields(std::string_view(line.data(), size_t(line.size()))));
    }
    return summary;
}

}  // namespace

LogOption SessionStore::_metadataFromFile(const QString &sessionId, const QString &file, const FileStamp &stamp,
                                          const QString &ownDevice, const std::optional<TranscriptSummary> &kept) {
    LogOption meta;
    meta.sessionId = sessionId;
    meta.byteSize = stamp.size;
    meta.deleted = QFileInfo::exists(file + QStringLiteral(".deleted"));
    meta.created = stamp.changedUtc();
    // When the conversation last changed, as the list orders it: the time its version reached
    // the backend (a received or uploaded file takes it), or this device's last write not yet
    // up. The lines' own times are each writing device's clock, which may be hours off.
    meta.modified = stamp.modifiedUtc();
    meta.deviceId = ownDevice;
    meta.title = fallbackTitle(sessionId);
    if (meta.byteSize == 0) return meta;
    const TranscriptSummary summary = kept ? *kept : scanTranscriptSummary(sessionId, file);
    summary.applyTo(meta);
    if (summary.userTitle && !summary.userTitle->isEmpty()) meta.title = *summary.userTitle;
    else if (summary.aiTitle && !summary.aiTitle->isEmpty()) meta.title = *summary.aiTitle;
    else if (summary.firstPrompt) meta.title = promptTitle(*summary.firstPrompt);
    return meta;
}

QCoro::Task<LogOption> SessionStore::_scanMetadata(QString sessionId, QString file) {
    auto deviceIdTask = deviceId();
    const QString ownDevice = co_await std::move(deviceIdTask);
    // What the last load or append of this store folded, while nobody else changed the file.
    const std::shared_ptr<ChainCacheEntry> cached = _chainCache.value(sessionId);
    const FileStamp stamp = fileStamp(file);
    const bool kept = cached && cached->state.summary && cached->file == file && cached->stamp == stamp;
    co_return _metadataFromFile(sessionId, file, stamp, ownDevice, kept ? cached->state.summary : std::nullopt);
}

QCoro::Task<SessionStore::TranscriptWalk> SessionStore::_walkTranscripts(bool skipReconciled) {
    auto deviceIdTask = deviceId();
    const QString ownDevice = co_await std::move(deviceIdTask);
    // The summaries this store folded while loading or appending, for files nobody changed since.
    QHash<QString, std::pair<FileStamp, TranscriptSummary>> kept;
    for (auto it = _chainCache.cbegin(); it != _chainCache.cend(); ++it)
        if (it.value()->state.summary) kept.insert(it.key(), {it.value()->stamp, *it.value()->state.summary});
    QHash<QString, ReconciledStamp> reconciled = skipReconciled ? _reconciled : QHash<QString, ReconciledStamp>();
    struct Passed {
        QString sessionId, projectId;
        FileStamp stamp;
        QString reason;
        LogOption entry;
    };
    struct Walk {
        std::vector<DiskTranscript> found;
        std::vector<Passed> passed;
        std::optional<QString> error;
    };
    // A thousand transcripts take the disk and the parser a good part of a second: never on the
    // event loop, where the window draws its first frames meanwhile.
    auto future = QtConcurrent::run([root = SessionPaths::projectsRoot(_userId), ownDevice, kept = std::move(kept),
                                     reconciled = std::move(reconciled)] {
        Walk walk;
        try {
            const QDir projects(root);
            if (!projects.exists()) return walk;
            const auto projectDirs = projects.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::NoSort);
            for (const QFileInfo &projectDir : projectDirs) {
                const QDir sessions(projectDir.filePath() + QStringLiteral("/sessions"));
                const QString projectId = projectDir.fileName();
                if (!SessionPaths::isValidProjectId(projectId) || !sessions.exists()) continue;
                for (const QString &name : sessions.entryList(QDir::Files | QDir::NoSymLinks, QDir::NoSort)) {
                    if (!name.endsWith(QLatin1String(".jsonl"))) continue;
                    const QString sessionId = name.chopped(6);
                    // Only names this system gives its transcripts become session ids.
                    if (!SessionPaths::isValidSessionId(sessionId)) continue;
                    const QString file = sessions.filePath(name);
                    DiskTranscript t{sessionId, projectId, fileStamp(file), QFileInfo::exists(file + QStringLiteral(".deleted")), {}};
                    if (!t.stamp.exists) continue;  // gone since the folder was listed, or not a file
                    if (const auto last = reconciled.constFind(sessionId);
                        last != reconciled.cend() && last->stamp == t.stamp && last->deleted == t.deleted) {
                        walk.found.push_back(std::move(t));
                        continue;
                    }
                    const auto folded = kept.constFind(sessionId);
                    const bool useKept = folded != kept.cend() && folded->first == t.stamp;
                    // One damaged transcript (a disk error, a file another program wrote) must not
                    // hide the others: it is passed over, and its row stays as it was.
                    try {
                        t.meta = _metadataFromFile(sessionId, file, t.stamp, ownDevice, useKept ? std::optional(folded->second) : std::nullopt);
                    } catch (const StateError &e) {
                        walk.passed.push_back({sessionId, projectId, t.stamp, QString::fromUtf8(e.what()),
                                               _unreadableEntry(sessionId, projectId, file, ownDevice)});
                        continue;
                    }
                    walk.found.push_back(std::move(t));
                }
            }
        } catch (const std::exception &e) {
            walk.error = QString::fromUtf8(e.what());
        }
        return walk;
    });
    Walk walk = co_await future;
    if (walk.error) throw StateError(*walk.error);
    TranscriptWalk out;
    for (const DiskTranscript &t : walk.found) {
        if (!_projectOf.contains(t.sessionId)) _projectOf.insert(t.sessionId, t.projectId);
        if (!_unreadableLogged.isEmpty()) _unreadableLogged.remove(t.sessionId);
    }
    for (const Passed &p : walk.passed) {
        // Still the project it lives in: opening it reads the same file and reports what it finds.
        if (!_projectOf.contains(p.sessionId)) _projectOf.insert(p.sessionId, p.projectId);
        _noteUnreadable(p.sessionId, p.stamp, p.reason);
        out.unreadable.insert(p.sessionId, p.entry);
    }
    out.found = std::move(walk.found);
    co_return out;
}

void SessionStore::_noteUnreadable(const QString &sessionId, const FileStamp &stamp, const QString &reason) {
    if (const auto logged = _unreadableLogged.constFind(sessionId); logged != _unreadableLogged.cend() && *logged == stamp)
        return;
    _unreadableLogged.insert(sessionId, stamp);
    // The reason names the session's file; nothing of its content is logged.
    logLine(QStringLiteral("[SessionStore] a transcript is passed over until it can be read: ") + reason);
}

QCoro::Task<void> SessionStore::dateUploaded(QString sessionId, qint64 uploadedBytes, QDateTime arrivedAt) {
    auto lock = _lockFor(sessionId);
    SessionWriteAwaiter turn{lock};
    co_await turn;
    SessionWriteGuard guard(lock);
    auto fileTask = sessionFileOf(sessionId);
    const QString path = co_await std::move(fileTask);
    QFile file(path);
    // Transcripts only grow between uploads (a patched line is marked for another upload).
    if (file.size() != uploadedBytes || !file.open(QIODevice::ReadWrite)) co_return;
    const FileStamp before = fileStamp(path);
    if (!file.setFileTime(arrivedAt, QFileDevice::FileModificationTime)) co_return;
    file.close();
    // Only the file's date changed: what was read of it still holds.
    const FileStamp after = fileStamp(path);
    if (const auto cached = _chainCache.value(sessionId); cached && cached->file == path && cached->stamp == before) cached->stamp = after;
    for (LoadCacheEntry &entry : _loadCache)
        if (entry.sessionId == sessionId && entry.stamp == before) entry.stamp = after;
    auto refresh = _refreshCacheFor(sessionId);
    co_await std::move(refresh);
    if (_listingListener) _listingListener();
}

QCoro::Task<void> SessionStore::_refreshCacheFor(QString sessionId) {
    const std::shared_ptr<SessionMetadataCache> cache = _metadataCache;  // a sign-out may detach it meanwhile
    if (!cache) co_return;
    bool unreadable = false;
    try {
        auto metaTask = getMetadata(sessionId);
        std::optional<LogOption> meta = co_await std::move(metaTask);
        if (!meta) co_return;
        auto upsertTask = cache->upsert(*meta);
        co_await std::move(upsertTask);
    } catch (const StateError &e) {
        logLine(QStringLiteral("[SessionStore] metadata refresh could not read the transcript: ") + QString::fromUtf8(e.what()));
        unreadable = true;
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionStore] metadata refresh failed for ") + sessionId + QStringLiteral(": ") +
                QString::fromUtf8(e.what()));
    }
    if (!unreadable) co_return;
    // A transcript that cannot be read keeps its row, but the row still follows its tombstone:
    // a damaged conversation deleted from the list must not come back.
    try {
        auto fileTask = sessionFileOf(sessionId);
        const QString file = co_await std::move(fileTask);
        auto rowTask = cache->getById(sessionId);
        std::optional<LogOption> row = co_await std::move(rowTask);
        if (!row) {
            auto projectTask = projectIdFor(sessionId);
            const QString project = co_await std::move(projectTask);
            auto deviceTask = deviceId();
            const QString device = co_await std::move(deviceTask);
            row = _unreadableEntry(sessionId, project, file, device);
        } else {
            const bool deleted = QFileInfo::exists(file + QStringLiteral(".deleted"));
            if (row->deleted == deleted) co_return;
            row->deleted = deleted;
        }
        auto upsertTask = cache->upsert(*row);
        co_await std::move(upsertTask);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionStore] metadata refresh failed for ") + sessionId + QStringLiteral(": ") +
                QString::fromUtf8(e.what()));
    }
}

QCoro::Task<QString> SessionStore::deviceId() {
    // Returned as a copy: co_return of the member itself would move the cached id away.
    if (_deviceId) co_return QString(*_deviceId);
    auto resolveTask = _installation.resolve();
    const QString installation = co_await std::move(resolveTask);
    _deviceId = deviceIdFor(_userId, installation);
    co_return QString(*_deviceId);
}

}  // namespace tl
