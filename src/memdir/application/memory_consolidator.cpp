#include "memdir/application/memory_consolidator.h"

#include <QElapsedTimer>
#include <QHash>

#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <limits>

#include "services/supabase/backend_client.h"
#include "types/timestamp.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

namespace {

// Process-wide, keyed by memory folder: a consolidator is built anew for every turn.
QHash<QString, QDateTime> &retryNotBeforeTable() {
    static QHash<QString, QDateTime> table;
    return table;
}
QHash<QString, QDateTime> &closedUntilTable() {
    static QHash<QString, QDateTime> table;
    return table;
}
QHash<QString, QDateTime> &lastScanAtTable() {
    static QHash<QString, QDateTime> table;
    return table;
}

std::optional<QDateTime> parseLockTime(const Json &value) {
    if (!value.is_string()) return std::nullopt;
    const std::optional<Timestamp> parsed = Timestamp::parseIso8601(fromStd(value.get<std::string>()));
    if (!parsed) return std::nullopt;
    return parsed->toDateTime();
}

const char *const kDreamToolConstraints =
    "\n"
    "**Tool constraints for this run:** Bash is restricted to read-only commands (`ls`, `find`, `grep`, `cat`, `stat`, "
    "`wc`, `head`, `tail`, and similar). Anything that writes, redirects to a file, or modifies state will be denied. "
    "Unquoted globs (`*.jsonl`, `*.md`) and `$` expansions (`$f`, `$(\xe2\x80\xa6)`, `for \xe2\x80\xa6 do` loops) are "
    "rejected too: to search across files pass the directory to `grep -r`, or use the Glob/Grep/Read tools instead of a "
    "shell loop. Plan your exploration with this in mind \xe2\x80\x94 no need to probe.\n"
    "\n"
    "Sessions since last consolidation (";

// The rollback of one attempt: at most once, shared by the failure path and the task's stop.
QCoro::Task<void> rollbackConsolidationOnce(std::shared_ptr<bool> done, std::shared_ptr<ConsolidationGateway> gateway,
                                            QString key, QString holderId, std::optional<QDateTime> prior) {
    if (*done) co_return;
    *done = true;
    closedUntilTable().remove(key);
    if (!gateway) co_return;
    try {
        auto rolling = gateway->rollbackLock(holderId, prior);
        co_await std::move(rolling);
    } catch (const std::exception &) {
        // The lock then runs out on the backend.
    }
}

}  // namespace

QString toString(ConsolidationResult result) {
    switch (result) {
    case ConsolidationResult::skippedFlagOff: return QStringLiteral("skippedFlagOff");
    case ConsolidationResult::skippedThrottle: return QStringLiteral("skippedThrottle");
    case ConsolidationResult::skippedTimeGate: return QStringLiteral("skippedTimeGate");
    case ConsolidationResult::skippedLocked: return QStringLiteral("skippedLocked");
    case ConsolidationResult::skippedVolumeGate: return QStringLiteral("skippedVolumeGate");
    case ConsolidationResult::aborted: return QStringLiteral("aborted");
    case ConsolidationResult::failed: return QStringLiteral("failed");
    case ConsolidationResult::completed: return QStringLiteral("completed");
    }
    return QString();
}

QString consolidationErrorTypeName(const std::exception &error) {
    const char *mangled = typeid(error).name();
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    std::free(demangled);
    const qsizetype colon = name.lastIndexOf(QStringLiteral("::"));
    return colon >= 0 ? name.mid(colon + 2) : name;
}

void resetConsolidationStateForTesting() {
    retryNotBeforeTable().clear();
    closedUntilTable().clear();
    lastScanAtTable().clear();
}

// ---- Gateway --------------------------------------------------------------------------------

QCoro::Task<std::optional<QDateTime>> SupabaseConsolidationGateway::readLastConsolidatedAt() {
    QueryBuilder query = _client->from(QStringLiteral("cc_memory_consolidation_lock"));
    query.select(QStringLiteral("last_consolidated_at"));
    auto reading = query.maybeSingle();
    const Json row = co_await std::move(reading);
    if (!row.is_object() || !row.contains("last_consolidated_at")) co_return std::nullopt;
    co_return parseLockTime(row["last_consolidated_at"]);
}

QCoro::Task<ConsolidationLock> SupabaseConsolidationGateway::tryAcquireLock(QString holderId, qint64 minHours, int) {
    const Json args{{"p_device", toStd(holderId)}, {"p_ttl_min", 60}, {"p_min_hours", minHours}};
    auto calling = _client->rpc(QStringLiteral("acquire_consolidation_lock"), args);
    const Json answer = co_await std::move(calling);
    if (!answer.is_object()) co_return ConsolidationLock{};
    const Json acquired = answer.value("acquired", Json());
    if (!acquired.is_boolean() || !acquired.get<bool>()) co_return ConsolidationLock{};
    co_return ConsolidationLock{true, parseLockTime(answer.value("prior", Json()))};
}

QCoro::Task<void> SupabaseConsolidationGateway::completeSuccess(QString holderId) {
    auto calling = _client->rpc(QStringLiteral("finish_consolidation_lock"), Json{{"p_device", toStd(holderId)}});
    co_await std::move(calling);
}

QCoro::Task<void> SupabaseConsolidationGateway::rollbackLock(QString holderId, std::optional<QDateTime> prior) {
    Json args{{"p_device", toStd(holderId)}};
    args["p_prior"] = prior ? Json(toStd(Timestamp::fromDateTime(*prior).toIso8601())) : Json();
    auto calling = _client->rpc(QStringLiteral("rollback_consolidation_lock"), args);
    co_await std::move(calling);
}

// ---- Consolidator ---------------------------------------------------------------------------

MemoryConsolidator::MemoryConsolidator(MemoryConsolidatorConfig config) : _config(std::move(config)) {
    if (!_config.sessionLister) {
        const QString dir = _config.sessionsDir;
        _config.sessionLister = [dir](const QDateTime &since) { return listSessionsTouchedSince(dir, since); };
    }
}

QDateTime MemoryConsolidator::now() const { return _config.now ? _config.now() : QDateTime::currentDateTime(); }

void MemoryConsolidator::log(const QString &event, Json properties) const {
    if (_config.analytics) _config.analytics(event, std::move(properties));
}

QCoro::Task<ConsolidationResult> MemoryConsolidator::maybeConsolidate(QString systemPrompt) {
    const QDateTime current = now();
    const QString key = _config.memoryDir;
    if (!_config.enabled) co_return ConsolidationResult::skippedFlagOff;
    if (auto it = retryNotBeforeTable().constFind(key); it != retryNotBeforeTable().constEnd() && current < *it)
        co_return ConsolidationResult::skippedThrottle;
    if (auto it = closedUntilTable().constFind(key); it != closedUntilTable().constEnd() && current < *it)
        co_return ConsolidationResult::skippedTimeGate;

    std::optional<QDateTime> last;
    try {
        auto reading = _config.gateway->readLastConsolidatedAt();
        last = co_await std::move(reading);
    } catch (const std::exception &e) {
        log(QStringLiteral("d_consolidate_skipped"),
            Json{{"reason", "gate_read_error"}, {"error_type", toStd(consolidationErrorTypeName(e))}});
        co_return ConsolidationResult::skippedLocked;
    }

    const double hoursSince =
        last ? double(last->secsTo(current) / 60) / 60.0 : std::numeric_limits<double>::infinity();
    if (hoursSince < double(_config.minHours)) {
        if (last) closedUntilTable().insert(key, last->addSecs(_config.minHours * 3600));
        co_return ConsolidationResult::skippedTimeGate;
    }
    closedUntilTable().remove(key);

    if (auto it = lastScanAtTable().constFind(key);
        it != lastScanAtTable().constEnd() && it->secsTo(current) / 60 < _config.scanThrottleMinutes)
        co_return ConsolidationResult::skippedThrottle;
    lastScanAtTable().insert(key, current);

    const QDateTime since = last.value_or(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    QStringList sessions;
    try {
        sessions = _config.sessionLister(since);
        sessions.removeAll(_config.currentConversationId);
    } catch (const std::exception &e) {
        log(QStringLiteral("d_consolidate_skipped"),
            Json{{"reason", "scan_error"}, {"error_type", toStd(consolidationErrorTypeName(e))}});
        co_return ConsolidationResult::skippedVolumeGate;
    }
    const qint64 count = sessions.size();
    if (count < _config.minSessions) {
        log(QStringLiteral("d_consolidate_skipped"),
            Json{{"reason", "session_gate"}, {"sessions_since", count}, {"min_sessions", _config.minSessions}});
        co_return ConsolidationResult::skippedVolumeGate;
    }

    ConsolidationLock lock;
    try {
        auto acquiring = _config.gateway->tryAcquireLock(_config.lockHolderId, _config.minHours, _config.lockLifetimeMinutes);
        lock = co_await std::move(acquiring);
    } catch (const std::exception &) {
        co_return ConsolidationResult::skippedLocked;
    }
    if (!lock.acquired) co_return ConsolidationResult::skippedLocked;
    const std::optional<QDateTime> prior = lock.prior;
    closedUntilTable().insert(key, current.addSecs(_config.minHours * 3600));

    log(QStringLiteral("d_consolidate_fired"),
        Json{{"hours_since", std::isinf(hoursSince) ? qint64(-1) : qint64(std::llround(hoursSince))}, {"sessions_since", count}});

    auto cancelToken = std::make_shared<TurnCancelToken>();
    const AbortSignalPtr signal = cancelToken->signal();
    auto done = std::make_shared<bool>(false);
    const std::shared_ptr<ConsolidationGateway> gateway = _config.gateway;
    const QString holder = _config.lockHolderId;
    DreamRollback rollback = [done, gateway, key, holder, prior]() {
        return rollbackConsolidationOnce(done, gateway, key, holder, prior);
    };

    QString taskId;
    std::optional<QString> failure;
    QString failureType;
    try {
        const ConsolidationUsage before = _config.usageSnapshot ? _config.usageSnapshot() : ConsolidationUsage{};
        QElapsedTimer stopwatch;
        stopwatch.start();
        if (_config.taskHooks.onStart)
            taskId = _config.taskHooks.onStart(int(count), prior ? prior->toMSecsSinceEpoch() : 0, cancelToken, rollback);
        auto running = runOnce(sessions, since, taskId, cancelToken, systemPrompt);
        co_await std::move(running);
        if (signal->aborted()) co_return ConsolidationResult::aborted;
        try {
            auto finishing = _config.gateway->completeSuccess(_config.lockHolderId);
            co_await std::move(finishing);
        } catch (const std::exception &) {
            // The lock runs out on the backend; the run still counts.
        }
        if (_config.taskHooks.onComplete) _config.taskHooks.onComplete(taskId);
        const ConsolidationUsage after = _config.usageSnapshot ? _config.usageSnapshot() : ConsolidationUsage{};
        log(QStringLiteral("d_consolidate_completed"),
            Json{{"sessions_reviewed", count},
                 {"duration_ms", stopwatch.elapsed()},
                 {"input", after.input - before.input},
                 {"output", after.output - before.output},
                 {"cache_read", after.cacheRead - before.cacheRead},
                 {"cache_created", after.cacheCreated - before.cacheCreated}});
        co_return ConsolidationResult::completed;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
        failureType = consolidationErrorTypeName(e);
    }
    if (signal->aborted()) co_return ConsolidationResult::aborted;
    log(QStringLiteral("d_consolidate_failed"), Json{{"error_type", toStd(failureType)}});
    if (!taskId.isEmpty() && _config.taskHooks.onFail) _config.taskHooks.onFail(taskId, failure.value_or(QString()));
    auto rollingBack = rollback();
    co_await std::move(rollingBack);
    retryNotBeforeTable().insert(key, current.addSecs(qint64(_config.failureBackoffMinutes) * 60));
    co_return ConsolidationResult::failed;
}

QCoro::Task<void> MemoryConsolidator::runOnce(QStringList sessions, QDateTime since, QString taskId,
                                              std::shared_ptr<TurnCancelToken> cancelToken, QString systemPrompt) {
    if (_config.legacyClassifier) {
        try {
            auto classifying = _config.legacyClassifier();
            co_await std::move(classifying);
        } catch (const std::exception &) {
            // Unclassified notes stay as they are.
        }
    }
    if (systemPrompt.isEmpty() && _config.systemPromptBuilder) {
        auto building = _config.systemPromptBuilder();
        const QStringList blocks = co_await std::move(building);
        QStringList kept;
        for (const QString &block : blocks)
            if (!block.isEmpty()) kept << block;
        systemPrompt = kept.join(QStringLiteral("\n\n"));
    }
    QString digest;
    if (_config.digestBuilder) {
        try {
            auto digesting = _config.digestBuilder(sessions, since);
            digest = co_await std::move(digesting);
        } catch (const std::exception &) {
            digest.clear();
        }
    }
    QStringList lines;
    for (const QString &id : sessions) lines << QStringLiteral("- ") + id;
    QString addendum = QString::fromUtf8(kDreamToolConstraints) + QString::number(sessions.size()) + QStringLiteral("):\n") +
                       lines.join(QLatin1Char('\n'));
    if (!digest.isEmpty()) addendum += QStringLiteral("\n\n## Conversation digest\n\n") + digest;

    DreamRunRequest request;
    request.systemPrompt = systemPrompt;
    request.userPrompt = buildConsolidationPrompt(addendum, !digest.isEmpty(), _config.memoryDir, _config.sessionsDir);
    request.maxTurns = _config.maxTurns;
    request.cancelToken = cancelToken;
    if (!taskId.isEmpty() && _config.taskHooks.onTurn) {
        auto onTurn = _config.taskHooks.onTurn;
        request.onProgress = [onTurn, taskId](const QString &text, int toolUseCount, const QStringList &paths) {
            onTurn(taskId, text, toolUseCount, paths);
        };
    }
    if (!_config.agentRunner) throw StateError(QStringLiteral("No agent runner for the dream"));
    auto running = _config.agentRunner(std::move(request));
    co_await std::move(running);
}

QString buildConsolidationPrompt(const QString &addendum, bool hasDigest, const QString &memoryDir,
                                 const QString &sessionsDir) {
    const QString grepLine = QStringLiteral("grep the JSONL transcripts for narrow terms: `grep -rn \"<narrow term>\" ") +
                             sessionsDir + QStringLiteral("/ --include=\"*.jsonl\" | tail -50`");
    QStringList sources{QStringLiteral("1. **Existing memories that drifted** \u2014 facts that contradict something you see now "
                                       "(only for notes that apply to this machine, see \"Machines\")")};
    if (hasDigest) {
        sources << QStringLiteral("2. **The conversation digest below** \u2014 what the user said and what you answered since "
                                  "the last consolidation. Treat explicit user corrections and stated preferences as the "
                                  "strongest signal, and check each against the existing notes")
                << QStringLiteral("3. **Transcript search** \u2014 only if the digest leaves a gap (e.g. an omitted session, or "
                                  "a detail you need), ") +
                       grepLine;
    } else {
        sources << QStringLiteral("2. **Transcript search** \u2014 if you need specific context (e.g., \"what was the error "
                                  "from yesterday's build?\"), ") +
                       grepLine;
    }
    const QStringList lines{
        QStringLiteral("# Dream: Memory Consolidation"),
        QString(),
        QStringLiteral("You are performing a dream \u2014 a reflective pass over your memory files. Synthesize what you've "
                       "learned recently into durable, well-organized memories so that future sessions can orient quickly."),
        QString(),
        QStringLiteral("Memory directory: `") + memoryDir + QLatin1Char('`'),
        QString(),
        QStringLiteral("Session transcripts: `") + sessionsDir +
            QStringLiteral("` (large JSONL files \u2014 grep narrowly, don't read whole files)"),
        QString(),
        QStringLiteral("---"),
        QString(),
        QStringLiteral("## Machines"),
        QString(),
        QStringLiteral("The memory directory is synced across all of the user's machines, and each note's `applies_to` "
                       "frontmatter field says where it is true: `all`, an OS (`macos` / `windows` / `linux`), or one machine "
                       "(`Name (id a1b2c3d4)`). You are running on the machine shown in the Device line of the Runtime "
                       "Context. `MEMORY.md` lists only the notes that apply to it, but the directory contains all of them."),
        QString(),
        QStringLiteral("- Never verify, correct or delete a note scoped to another machine or OS by looking at this machine "
                       "\u2014 a path, file, process or tool that is missing here says nothing about the machine the note is "
                       "about. You may rewrite or delete such a note only when the conversation digest shows the user "
                       "talking from that machine or OS (each digest session carries `device` / `os` attributes when known)."),
        QStringLiteral("- Notes without `applies_to` predate machine scoping. The harness has already classified every one "
                       "whose text clearly names a single OS or names nothing machine-specific; the ones still unclassified "
                       "are ambiguous (several OSes in one note, a bare `~/` path). Do NOT open a note just to classify it. "
                       "When you are editing an unclassified note anyway, add `applies_to` in the same edit: `all` unless it "
                       "names things that only exist on one machine or OS, in which case use the OS, or the machine when the "
                       "digest shows which one it came from. When the evidence is unclear, use `all`."),
        QStringLiteral("- Do not merge notes whose `applies_to` differs."),
        QString(),
        QStringLiteral("## Phase 1 \u2014 Orient"),
        QString(),
        QStringLiteral("- `ls` the memory directory to see what already exists"),
        QStringLiteral("- Read `MEMORY.md` to understand the current index"),
        QStringLiteral("- Skim existing topic files so you improve them rather than creating duplicates"),
        QString(),
        QStringLiteral("## Phase 2 \u2014 Gather recent signal"),
        QString(),
        QStringLiteral("Look for new information worth persisting. Sources in rough priority order:"),
        QString(),
        sources.join(QLatin1Char('\n')),
        QString(),
        QStringLiteral("Don't exhaustively read transcripts. Look only for things you already suspect matter."),
        QString(),
        QStringLiteral("## Phase 3 \u2014 Consolidate"),
        QString(),
        QStringLiteral("For each thing worth remembering, write or update a memory file at the top level of the memory "
                       "directory. Use the memory file format and type conventions from your system prompt's auto-memory "
                       "section \u2014 it's the source of truth for what to save, how to structure it, and what NOT to save."),
        QString(),
        QStringLiteral("Focus on:"),
        QStringLiteral("- Merging new signal into existing topic files rather than creating near-duplicates"),
        QStringLiteral("- Converting relative dates (\"yesterday\", \"last week\") to absolute dates so they remain "
                       "interpretable after time passes"),
        QStringLiteral("- Deleting contradicted facts \u2014 if today's investigation disproves an old memory that applies to "
                       "this machine, fix it at the source"),
        QStringLiteral("- When two notes contradict each other, correct the one that is wrong"),
        QString(),
        QStringLiteral("## Phase 4 \u2014 Prune"),
        QString(),
        QStringLiteral("Remove or rewrite memories that are now stale, wrong, or superseded. Use `Delete` to remove a stale "
                       "note file (the index `MEMORY.md` rebuilds automatically from the directory \u2014 do NOT edit it "
                       "directly). Fix contradicted facts in-place with `Edit` rather than deleting a still-useful note."),
        QString(),
        QStringLiteral("The index line for each note is its frontmatter `description`, so keep every `description` to a "
                       "single line under ~150 characters; put detail in the note body, not the description."),
        QString(),
        QStringLiteral("---"),
        QString(),
        QStringLiteral("Return a brief summary of what you consolidated, updated, or pruned. If nothing changed (memories are "
                       "already tight), say so."),
    };
    QString prompt = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    if (!addendum.isEmpty()) prompt += QLatin1Char('\n') + addendum;
    return prompt;
}

}  // namespace tl
