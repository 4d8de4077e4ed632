/*
 * Turns recorded chat sessions into a usage report. generate() drives the run: it takes statistics
 * for each listed session from the cache or computes them from its messages, then gets facets (a
 * model's judgement of the session) from the cache or through the completion callback. The sums
 * over both feed the narrative, and sums and narrative together give the HTML and the short
 * summary. Statistics have to come before facets, because the facet pass walks the list that the
 * first pass built and reuses the messages it loaded. The session id ties everything together: it
 * names the cache files and joins facets to statistics.
 */
#include "services/insights/insights_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cmath>

#include "types/message.h"
#include "types/timestamp.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

namespace {

// Tool arguments come from a model, so their shape is checked first: value() throws on anything
// but an object. A missing key or a non-string value gives an empty string, which callers treat as
// "argument absent".
QString insightsArgText(const Json &args, const char *key) {
    const Json v = args.is_object() ? args.value(key, Json()) : Json();
    return v.is_string() ? fromStd(v.get<std::string>()) : QString();
}

std::optional<QString> insightsLanguageOf(const QString &path) {
    static const std::pair<const char *, const char *> table[] = {
        {".dart", "Dart"},   {".js", "JavaScript"}, {".ts", "TypeScript"}, {".tsx", "TypeScript"}, {".py", "Python"},
        {".go", "Go"},       {".rs", "Rust"},       {".java", "Java"},     {".kt", "Kotlin"},      {".swift", "Swift"},
        {".c", "C"},         {".cpp", "C++"},       {".rb", "Ruby"},       {".php", "PHP"},        {".sh", "Shell"},
        {".sql", "SQL"},     {".html", "HTML"},     {".css", "CSS"},       {".md", "Markdown"},    {".json", "JSON"},
        {".yaml", "YAML"},   {".yml", "YAML"},
    };
    // Cutting at both separators first keeps a dot in a folder name from counting:
    // "my.app/Makefile" has no extension and gives nothing. Only the last dot matters and case is
    // ignored, so "src/View.test.TS" is TypeScript.
    const QString name = path.section(u'/', -1).section(u'\\', -1);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0) return std::nullopt;
    const QString ext = name.mid(dot).toLower();
    for (const auto &[e, language] : table)
        if (ext == QLatin1String(e)) return QString::fromLatin1(language);
    return std::nullopt;
}

// A time that can't be parsed becomes 1970-01-01 instead of an error. The year-first, zero-padded
// form makes text order equal date order, which aggregateData() relies on when it compares days as
// strings.
QString insightsUtcDate(const QString &iso) {
    const auto t = Timestamp::parseIso8601(iso);
    const QDate d = t ? t->toDateTime().toUTC().date() : QDate(1970, 1, 1);
    return d.toString(QStringLiteral("yyyy-MM-dd"));
}

// Tool results also travel as UserMessage and differ only in carrying a toolCallId, so the type
// alone doesn't show that a person wrote the text.
bool insightsIsOwnUserText(const Message &m) {
    const auto *u = m.as<UserMessage>();
    return u && !u->toolCallId;
}

}  // namespace

InsightsService::InsightsService(InsightsSources sources, InsightsCompletion completion, QString supportDir)
    : _sources(std::move(sources)), _completion(std::move(completion)), _supportDir(std::move(supportDir)) {}

// ---- per-session statistics -------------------------------------------------------------

std::pair<qint64, qint64> InsightsService::diffLineCounts(const QString &oldText, const QString &newText) {
    const QStringList a = oldText.split(u'\n');
    const QStringList b = newText.split(u'\n');
    // One row of the table at a time: the same counts in linear space.
    std::vector<qint64> prev(size_t(b.size()) + 1, 0), cur(size_t(b.size()) + 1, 0);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        // Starting at 1 leaves cell 0 of both rows at zero, the base case of an empty prefix. The
        // other cells of cur hold values from an older row until this loop overwrites them.
        for (qsizetype j = 1; j <= b.size(); ++j)
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
    }
    // The last swap moved the finished row into prev, so the answer is read there and not from
    // cur.
    const qint64 common = prev[size_t(b.size())];
    return {qint64(b.size()) - common, qint64(a.size()) - common};
}

// The first match wins, so the order of the tests is part of the result: "Exit code 1: file not
// found" is a failed command, not a missing file. Moving a test changes the categories.
QString InsightsService::toolErrorCategory(const QString &text) {
    const QString t = text.toLower();
    auto has = [&t](const char *s) { return t.contains(QLatin1String(s)); };
    if (has("exit code")) return QStringLiteral("Command Failed");
    if (has("rejected") || has("doesn't want")) return QStringLiteral("User Rejected");
    if (has("string to replace not found") || has("no changes")) return QStringLiteral("Edit Failed");
    if (has("modified since read")) return QStringLiteral("File Changed");
    if (has("exceeds maximum") || has("too large")) return QStringLiteral("File Too Large");
    if (has("file not found") || has("does not exist")) return QStringLiteral("File Not Found");
    return QStringLiteral("Other");
}

// Decides whether a tool result counts as an error at all; toolErrorCategory() is asked only
// afterwards. Each marker here except "error" and "exception" has a category there, so text that
// matches on those two alone ends up as "Other".
bool InsightsService::looksLikeToolError(const QString &text) {
    const QString t = text.toLower();
    for (const char *s : {"error", "exception", "exit code", "rejected", "string to replace not found", "modified since read",
                          "file not found", "does not exist", "exceeds maximum", "too large", "no changes"})
        if (t.contains(QLatin1String(s))) return true;
    return false;
}

std::optional<QString> InsightsService::_firstUserPrompt(const MessageList &messages) {
    for (const MessagePtr &m : messages) {
        if (!m || !insightsIsOwnUserText(*m)) continue;
        // Trimming before the first line is taken means leading blank lines can't produce an empty
        // prompt. A message of nothing but whitespace is passed over and the search goes on with
        // the next.
        const QString text = m->as<UserMessage>()->content.trimmed();
        if (text.isEmpty()) continue;
        QString line = text.section(u'\n', 0, 0);
        if (line.size() > 100) line = line.left(100) + QStringLiteral("…");
        return line;
    }
    return std::nullopt;
}

// Builds the text that the model reads for facets: one "[role] text" entry per message, in session
// order. Meta messages and blank ones are left out. Anything that isn't a UserMessage is labelled
// as the assistant.
QString InsightsService::_formatTranscript(const MessageList &messages) {
    QStringList lines;
    for (const MessagePtr &m : messages) {
        if (!m || m->isMeta) continue;
        QString text = m->content().value_or(QString());
        if (text.trimmed().isEmpty()) continue;
        const auto *u = m->as<UserMessage>();
        const QString role = u ? (u->toolCallId ? QStringLiteral("tool") : QStringLiteral("user")) : QStringLiteral("assistant");
        // The cut applies to each message on its own, so one long tool output can't crowd out the
        // rest, but the transcript as a whole still grows with the number of messages.
        if (text.size() > 500) text = text.left(500) + QStringLiteral("…");
        lines << u'[' + role + QStringLiteral("] ") + text;
    }
    return lines.join(u'\n');
}

SessionMeta InsightsService::extractSessionMeta(const LogOption &entry, const MessageList &messages) {
    SessionMeta meta;
    meta.sessionId = entry.sessionId;
    meta.startTime = Timestamp::fromDateTime(entry.created).toIso8601();
    meta.endTime = Timestamp::fromDateTime(entry.modified).toIso8601();
    // Without messages or with an invalid date the duration keeps its default. Whole minutes are
    // kept, so 359 seconds count as 5, and a modified time before the created one is clamped to 0.
    if (!messages.empty() && entry.created.isValid() && entry.modified.isValid())
        meta.durationMinutes = std::max<qint64>(0, entry.created.secsTo(entry.modified) / 60);
    meta.projectPath = entry.projectId;
    meta.firstPrompt = _firstUserPrompt(messages);
    // Serves only to spot repeats; filesModified itself keeps the order in which files were first
    // changed.
    QSet<QString> modified;
    std::optional<QDateTime> lastAssistant;
    for (const MessagePtr &m : messages) {
        if (!m) continue;
        if (const auto *a = m->as<AssistantMessage>()) {
            for (const ContentBlock &block : a->contentBlocks) {
                const auto *call = block.as<ToolUseBlock>();
                if (!call) continue;
                const QString name = call->toolName;
                meta.toolCounts.add(name);
                if (name == QLatin1String("Agent")) meta.usesTaskAgent = true;
                if (name.startsWith(QLatin1String("mcp__"))) meta.usesMcp = true;
                if (name == QLatin1String("WebFetch")) meta.usesWebFetch = true;
                // The path is read from whichever tool has one, so languages count calls, not
                // files. Reading a.ts and then editing it twice adds 3 to TypeScript but lists
                // a.ts once in filesModified, since only Edit and Write enter it.
                const QString path = insightsArgText(call->arguments, "file_path");
                if (!path.isEmpty()) {
                    if (const auto language = insightsLanguageOf(path)) meta.languages.add(*language);
                    if ((name == QLatin1String("Edit") || name == QLatin1String("Write")) && !modified.contains(path)) {
                        modified.insert(path);
                        meta.filesModified << path;
                    }
                }
                if (name == QLatin1String("Edit")) {
                    const auto [added, removed] = diffLineCounts(insightsArgText(call->arguments, "old_string"),
                                                                 insightsArgText(call->arguments, "new_string"));
                    meta.linesAdded += added;
                    meta.linesRemoved += removed;
                }
                if (name == QLatin1String("Write")) {
                    const QString content = insightsArgText(call->arguments, "content");
                    // Lines are newlines plus one, so "a\nb" adds 2. The check for empty content
                    // keeps an empty file from counting as one line. A Write adds its whole
                    // content and removes nothing, as the earlier content isn't known here.
                    if (!content.isEmpty()) meta.linesAdded += content.count(u'\n') + 1;
                }
                // Looks at the argument and not at the tool's name. A call raises each counter at
                // most once, and a command with both "git commit" and "git push" raises both.
                const QString command = insightsArgText(call->arguments, "command");
                if (command.contains(QLatin1String("git commit"))) ++meta.gitCommits;
                if (command.contains(QLatin1String("git push"))) ++meta.gitPushes;
            }
            // Each assistant message replaces the time, so a response is measured from the latest
            // one before the user wrote. User messages don't clear it: two in a row are both
            // measured from the same assistant message.
            lastAssistant = a->timestamp.toDateTime();
            continue;
        }
        const auto *u = m->as<UserMessage>();
        if (!u) continue;
        // Tool results are dealt with and left here, before the user counters, so they never add
        // to message counts, hours or response times.
        if (u->toolCallId) {
            if (looksLikeToolError(u->content)) {
                ++meta.toolErrors;
                meta.toolErrorCategories.add(toolErrorCategory(u->content));
            }
            continue;
        }
        if (u->content.trimmed().isEmpty() || u->isMeta) continue;
        ++meta.userMessageCount;
        const QDateTime at = u->timestamp.toDateTime();
        // The hour is in local time, to reflect the user's own day, whereas aggregateData() groups
        // days by UTC.
        meta.messageHours.push_back(at.toLocalTime().time().hour());
        meta.userMessageTimestamps << u->timestamp.toIso8601();
        if (lastAssistant) {
            // Milliseconds are cut to whole seconds before the test, so accepted values run from 3
            // to 3599: a gap of 2.9 s becomes 2 and is dropped, and so is one of exactly an hour.
            const qint64 seconds = lastAssistant->msecsTo(at) / 1000;
            if (seconds > 2 && seconds < 3600) meta.userResponseTimes.push_back(seconds);
        }
        // Sits after the counting above, so an interruption marker also counts as a user message.
        if (u->content.contains(QLatin1String("[Request interrupted by user"))) ++meta.userInterruptions;
    }
    return meta;
}

// ---- sums ----------------------------------------------------------------------------------

AggregatedData InsightsService::aggregateData(const std::vector<SessionMeta> &metas,
                                              const std::map<QString, SessionFacets> &facets) {
    AggregatedData d;
    d.totalSessions = qint64(metas.size());
    QSet<QString> days;
    qint64 durationMinutes = 0;
    // Sum and count run across sessions, so the average is taken over single responses and not
    // over session averages. Times of 10, 20 and 30 in one session and 100 in another give 160 / 4
    // = 40.
    double responseSum = 0;
    qint64 responseCount = 0;
    for (const SessionMeta &m : metas) {
        const QString day = insightsUtcDate(m.startTime);
        if (d.firstDate.isEmpty() || day < d.firstDate) d.firstDate = day;
        if (d.lastDate.isEmpty() || day > d.lastDate) d.lastDate = day;
        days.insert(day);
        d.totalMessages += m.userMessageCount;
        durationMinutes += m.durationMinutes;
        d.gitCommits += m.gitCommits;
        d.gitPushes += m.gitPushes;
        for (const auto &[k, v] : m.toolCounts.entries()) d.toolCounts.add(k, v);
        for (const auto &[k, v] : m.languages.entries()) d.languages.add(k, v);
        d.interruptions += m.userInterruptions;
        d.toolErrors += m.toolErrors;
        for (const auto &[k, v] : m.toolErrorCategories.entries()) d.toolErrorCategories.add(k, v);
        for (qint64 t : m.userResponseTimes) {
            responseSum += double(t);
            ++responseCount;
        }
        if (m.usesTaskAgent) ++d.sessionsUsingAgent;
        if (m.usesMcp) ++d.sessionsUsingMcp;
        if (m.usesWebFetch) ++d.sessionsUsingWeb;
        d.linesAdded += m.linesAdded;
        d.linesRemoved += m.linesRemoved;
        // Files are distinct only within a session; one changed in two sessions counts twice here.
        d.files += m.filesModified.size();
        const auto f = facets.find(m.sessionId);
        // A session whose facets couldn't be had still counts in everything above. A sum that
        // doesn't depend on facets must therefore stand before this line, or it would skip such
        // sessions.
        if (f == facets.end()) continue;
        d.outcomes.add(f->second.outcome);
        d.sessionTypes.add(f->second.sessionType);
        for (const auto &[k, v] : f->second.frictionCounts.entries())
            if (v > 0) d.friction.add(k, v);
    }
    d.durationHours = double(durationMinutes) / 60.0;
    d.avgResponseTime = responseCount ? responseSum / double(responseCount) : 0;
    d.daysActive = days.size();
    // Rounded to one decimal by scaling: 25 messages on 3 days give 8.33, then 83.3, then 83, then
    // 8.3. Days without a session start don't count, and the check avoids dividing by zero when
    // there are no sessions.
    d.messagesPerDay = d.daysActive ? std::round(double(d.totalMessages) / double(d.daysActive) * 10.0) / 10.0 : 0;
    return d;
}

// ---- facets --------------------------------------------------------------------------------

QString InsightsService::_facetsPrompt(const QString &transcript) {
    QString p = QStringLiteral("Analyze this app session and extract structured facets.\n\nCRITICAL GUIDELINES:\n\n");
    p += QStringLiteral(
        "1. **goal_categories**: Count ONLY what the USER explicitly asked for.\n"
        "   - DO NOT count the assistant's autonomous codebase exploration\n"
        "   - DO NOT count work the assistant decided to do on its own\n"
        "   - ONLY count when user says \"can you...\", \"please...\", \"I need...\", \"let's...\"\n\n"
        "2. **user_satisfaction_counts**: Base ONLY on explicit user signals.\n"
        "   - \"Yay!\", \"great!\", \"perfect!\" → happy\n"
        "   - \"thanks\", \"looks good\", \"that works\" → satisfied\n"
        "   - \"ok, now let's...\" (continuing without complaint) → likely_satisfied\n"
        "   - \"that's not right\", \"try again\" → dissatisfied\n"
        "   - \"this is broken\", \"I give up\" → frustrated\n\n"
        "3. **friction_counts**: Be specific about what went wrong.\n"
        "   - misunderstood_request: the assistant interpreted incorrectly\n"
        "   - wrong_approach: Right goal, wrong solution method\n"
        "   - buggy_code: Code didn't work correctly\n"
        "   - user_rejected_action: User said no/stop to a tool call\n"
        "   - excessive_changes: Over-engineered or changed too much\n\n"
        "4. If very short or just warmup, use warmup_minimal for goal_category");
    p += QStringLiteral("\n\nSESSION:\n");
    p += transcript;
    p += QStringLiteral(
        "\n\nRESPOND WITH ONLY A VALID JSON OBJECT matching this schema:\n"
        "{\n"
        "  \"underlying_goal\": \"What the user fundamentally wanted to achieve\",\n"
        "  \"goal_categories\": {\"category_name\": count, ...},\n"
        "  \"outcome\": \"fully_achieved|mostly_achieved|partially_achieved|not_achieved|unclear_from_transcript\",\n"
        "  \"user_satisfaction_counts\": {\"level\": count, ...},\n"
        "  \"helpfulness\": \"unhelpful|slightly_helpful|moderately_helpful|very_helpful|essential\",\n"
        "  \"session_type\": \"single_task|multi_task|iterative_refinement|exploration|quick_question\",\n"
        "  \"friction_counts\": {\"friction_type\": count, ...},\n"
        "  \"friction_detail\": \"One sentence describing friction or empty\",\n"
        "  \"primary_success\": \"none|fast_accurate_search|correct_code_edits|good_explanations|proactive_help|multi_file_changes|good_debugging\",\n"
        "  \"brief_summary\": \"One sentence: what user wanted and whether they got it\"\n"
        "}");
    return p;
}

// Takes its arguments by value so that the coroutine owns them while it is suspended. Any failure,
// be it an exception or an answer that isn't an object, ends as "no facets", so one session can't
// stop the whole run.
QCoro::Task<std::optional<SessionFacets>> InsightsService::_extractFacets(SessionMeta meta, MessageList messages) {
    try {
        InsightsCall call;
        call.userPrompt = _facetsPrompt(_formatTranscript(messages));
        call.retries = 2;
        auto completing = _completion(std::move(call));
        Json answer = co_await std::move(completing);
        if (!answer.is_object()) co_return std::nullopt;
        // Set from our own record, replacing whatever the model may have put there. The cache file
        // is named by this id, so it has to be the real one.
        answer["session_id"] = toStd(meta.sessionId);
        co_return SessionFacets::fromJson(answer);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[insights] facets of %1 failed: %2").arg(meta.sessionId, QString::fromUtf8(e.what())));
    }
    co_return std::nullopt;
}

// ---- caches --------------------------------------------------------------------------------

std::optional<QString> InsightsService::cacheFile(const QString &kind, const QString &sessionId) const {
    // Session ids arrive with synced transcripts: only a plain file name names a cache file.
    if (sessionId.isEmpty() || sessionId.size() > 200 || sessionId == QLatin1String(".") || sessionId == QLatin1String(".."))
        return std::nullopt;
    for (const QChar c : sessionId)
        if (c == u'/' || c == u'\\' || c == u':' || c.unicode() < 0x20) return std::nullopt;
    return _supportDir + QStringLiteral("/insights/") + kind + u'/' + sessionId + QStringLiteral(".json");
}

namespace {

std::optional<Json> insightsReadCache(const std::optional<QString> &path) {
    if (!path) return std::nullopt;
    QFile f(*path);
    // A file that can't be opened, which includes one not yet written, is a plain cache miss.
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return parseJson(f.readAll());
}

// Unlike reading, a failed write throws. generate() doesn't catch it, so the run ends there
// without a report.
void insightsWriteCache(const std::optional<QString> &path, const Json &json) {
    if (!path) return;
    if (!QDir().mkpath(QFileInfo(*path).absolutePath())) throw StateError(QStringLiteral("cannot create the folder of ") + *path);
    QFile f(*path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(QByteArray::fromStdString(json.dump(2))) < 0)
        throw StateError(QStringLiteral("cannot write ") + *path);
}

}  // namespace

std::optional<SessionMeta> InsightsService::_loadCachedSessionMeta(const QString &sessionId) const {
    const auto json = insightsReadCache(cacheFile(QStringLiteral("session-meta"), sessionId));
    return json ? SessionMeta::fromJson(*json) : std::nullopt;
}

void InsightsService::_saveSessionMeta(const SessionMeta &meta) const {
    insightsWriteCache(cacheFile(QStringLiteral("session-meta"), meta.sessionId), meta.toJson());
}

std::optional<SessionFacets> InsightsService::_loadCachedFacets(const QString &sessionId) const {
    const auto json = insightsReadCache(cacheFile(QStringLiteral("facets"), sessionId));
    if (!json) return std::nullopt;
    try {
        SessionFacets f = SessionFacets::fromJson(*json);
        // Facets without an id can't be tied to a session, so they count as a miss, as does
        // content that fromJson() rejects by throwing. The caller then asks the model again.
        if (f.sessionId.isEmpty()) return std::nullopt;
        return f;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void InsightsService::_saveFacets(const SessionFacets &facets) const {
    insightsWriteCache(cacheFile(QStringLiteral("facets"), facets.sessionId), facets.toJson());
}

// ---- the run -------------------------------------------------------------------------------

QCoro::Task<InsightsReport> InsightsService::generate() {
    auto listing = _sources.listSessions();
    const std::vector<LogOption> sessions = co_await std::move(listing);
    // Nothing has been asked of the model yet, and made is left unset, which
    // insightsCommandAnswer() turns into its "No sessions found." reply.
    if (sessions.empty()) co_return InsightsReport{};

    // Holds messages only for sessions that were read in this run, so the facet pass needn't load
    // them again. Sessions with cached statistics are absent and get loaded later, if their facets
    // are missing too.
    std::map<QString, MessageList> loaded;
    std::vector<SessionMeta> metas;
    for (const LogOption &entry : sessions) {
        // The id inside the file must match as well, so statistics stored for another session
        // aren't taken for this one.
        if (auto cached = _loadCachedSessionMeta(entry.sessionId); cached && cached->sessionId == entry.sessionId) {
            metas.push_back(std::move(*cached));
            continue;
        }
        auto load = _sources.loadSession(entry.sessionId);
        MessageList messages = co_await std::move(load);
        SessionMeta meta = extractSessionMeta(entry, messages);
        _saveSessionMeta(meta);
        // Must follow extractSessionMeta(), since the move leaves messages without its content.
        loaded[entry.sessionId] = std::move(messages);
        metas.push_back(std::move(meta));
    }

    std::map<QString, SessionFacets> facetsById;
    // The same facets are kept in two forms: the map for lookup by id while summing, and this list
    // in session order for the narrative.
    std::vector<SessionFacets> facetsInOrder;
    for (const SessionMeta &meta : metas) {
        std::optional<SessionFacets> facets = _loadCachedFacets(meta.sessionId);
        if (!facets) {
            MessageList messages;
            if (auto it = loaded.find(meta.sessionId); it != loaded.end()) {
                messages = it->second;
            } else {
                auto load = _sources.loadSession(meta.sessionId);
                messages = co_await std::move(load);
            }
            auto extract = _extractFacets(meta, std::move(messages));
            facets = co_await std::move(extract);
            // Only a success is cached, so a session that failed is tried again on the next run
            // instead of staying without facets.
            if (facets) _saveFacets(*facets);
        }
        if (facets) {
            // The copy into the map has to come before the move in the next line, which empties
            // the original.
            facetsById[meta.sessionId] = *facets;
            facetsInOrder.push_back(std::move(*facets));
        }
    }

    const AggregatedData data = aggregateData(metas, facetsById);
    // The sums are already done, so the list can be given away. data stays in this coroutine's
    // frame, alive during the wait and needed again for the HTML.
    auto narrative = _generateParallelInsights(data, std::move(facetsInOrder));
    const InsightResults results = co_await std::move(narrative);
    InsightsReport report;
    report.made = true;
    // Counts listed sessions, including those that ended up without facets.
    report.sessionCount = int(sessions.size());
    report.html = generateHtmlReport(data, results);
    report.atAGlance = atAGlanceText(results);
    co_return report;
}

// Builds the Markdown reply to the command. The report's path comes from the caller, as generate()
// returns the HTML without storing it.
QString insightsCommandAnswer(const InsightsReport &report, const QString &reportPath) {
    if (!report.made) return QStringLiteral("No sessions found.");
    return QStringLiteral("## Insights\n\n**Sessions:** ") + QString::number(report.sessionCount) + QStringLiteral("\n\n") +
           report.atAGlance + QStringLiteral("\n\n**Report:** ") + reportPath;
}

}  // namespace tl
