/*
 * Runs find and replace over many files and publishes the progress as snapshots for the results
 * tab. search() resolves the scope, starts a ripgrep session and gathers its files in `_files`; a
 * timer turns these into snapshots while the search runs, and the end of the session publishes the
 * last one. Every state change goes through update(), which emits stateChanged. `_generation` ties
 * callbacks to their search, so that late results of a replaced search are ignored.
 * replaceInResults() later works through the files of the published results.
 */
#include "services/coding_workspace/find_controller.h"

#include "services/coding_workspace/find_results_format.h"
#include "services/coding_workspace/open_tabs.h"

namespace tl {

FindController::FindController(OpenTabsNotifier &tabs, QObject *parent)
    : QObject(parent), _tabs(tabs) {
    _flushTimer.setSingleShot(true);
    _flushTimer.setInterval(kFlushMs);
    connect(&_flushTimer, &QTimer::timeout, this, [this] {
        // A flush belongs to the search that scheduled it; after a newer one has started, or after
        // dispose(), it does nothing.
        if (_disposed || _flushGeneration != _generation || !_flushText) return;
        const QString text = _flushText();
        update([&](FindState &s) { s.results = snapshot(text); });
    });
}

FindController::~FindController() { dispose(); }

// Can be called more than once; the destructor calls it as well. The flag is set first, so
// anything that cancelling sets off already finds the controller disposed.
void FindController::dispose() {
    _disposed = true;
    _flushTimer.stop();
    if (_session) _session->cancel();
}

void FindController::update(const std::function<void(FindState &)> &change) {
    change(_state);
    Q_EMIT stateChanged();
}

void FindController::show() {
    update([](FindState &s) {
        s.visible = true;
        // Changes even if the panel is already visible, so that a repeated show() can be told
        // apart from no call at all.
        ++s.focusTick;
    });
}

void FindController::hide() {
    if (_state.visible) update([](FindState &s) { s.visible = false; });
}

void FindController::setQuery(const QString &text) { update([&](FindState &s) { s.query = text; }); }
void FindController::setWhere(const QString &text) { update([&](FindState &s) { s.where = text; }); }
void FindController::setReplace(const QString &text) { update([&](FindState &s) { s.replace = text; }); }
void FindController::toggleRegex() { update([](FindState &s) { s.isRegex = !s.isRegex; }); }
void FindController::toggleCaseSensitive() { update([](FindState &s) { s.caseSensitive = !s.caseSensitive; }); }
void FindController::toggleWholeWord() { update([](FindState &s) { s.wholeWord = !s.wholeWord; }); }
void FindController::toggleShowContext() { update([](FindState &s) { s.showContext = !s.showContext; }); }

QCoro::Task<std::optional<TextSearchSummary>> FindController::search() {
    // An empty query leaves the state and a running search as they are, and shows no message.
    if (_state.query.isEmpty()) co_return std::nullopt;
    const std::optional<QString> rg = _rgPath ? _rgPath() : std::nullopt;
    if (!rg) {
        publishError(QStringLiteral("ripgrep is not available on this platform"));
        co_return std::nullopt;
    }
    QStringList openFiles;
    for (const TabItem &tab : _tabs.state().tabs)
        if (tab.kind == TabKind::file) openFiles << tab.filePath;
    const TabItem *active = _tabs.state().activeTab();
    // The active tab may be absent or not a file, in which case the scope is parsed without an
    // active file.
    const std::optional<QString> activeFile = active && active->kind == TabKind::file ? std::optional(active->filePath) : std::nullopt;
    const QStringList roots = _projectRoots ? _projectRoots() : QStringList();
    const FindScope scope = parseFindWhere(_state.where, activeFile, openFiles, roots);
    if (scope.isEmpty()) {
        publishError(QStringLiteral("Nothing to search: open a project or fill in Where"));
        co_return std::nullopt;
    }

    if (_session) _session->cancel();
    // From here on, callbacks of the previous search no longer match. Its coroutine still returns
    // its summary to its caller but does not publish it.
    const qint64 generation = ++_generation;
    const QString where = _state.where.trimmed();
    remember(_queryHistory, _state.query);
    remember(_whereHistory, where);
    // scheduleFlush does nothing while the timer runs, so a timer left from the previous search
    // would hold up the first flush of this one.
    _flushTimer.stop();
    _files.clear();
    _displayRoot = roots.isEmpty() ? std::nullopt : std::optional(roots.first());
    // Put together once, so the header keeps describing the search that was run even if the user
    // edits the fields meanwhile.
    _header = QStringLiteral("Searching for \"") + _state.query + u'"' +
              describeFindFlags(_state.caseSensitive, _state.isRegex, _state.wholeWord);
    _whereLine = where.isEmpty() ? std::nullopt : std::optional(QStringLiteral("Where: ") + where);

    TextSearchQuery query;
    query.pattern = _state.query;
    query.targets = scope.targets;
    query.isRegex = _state.isRegex;
    query.caseSensitive = _state.caseSensitive;
    query.wholeWord = _state.wholeWord;
    query.contextLines = _state.showContext ? 1 : 0;
    query.includeGlobs = scope.includeGlobs;
    query.excludeGlobs = scope.excludeGlobs;
    query.maxResults = kMaxResults;
    const std::shared_ptr<TextSearchSession> session = RipgrepTextSearch(*rg).start(std::move(query));
    _session = session;

    update([&](FindState &s) {
        s.status = FindStatus::searching;
        s.summary.reset();
        s.results = snapshot(QStringLiteral("Searching\u2026"));
    });
    openResultsTab();

    // Shared by the result handler and the flush text, which may run after the handler has counted
    // further files.
    auto matchCount = std::make_shared<qint64>(0);
    connect(session.get(), &TextSearchSession::result, this, [this, generation, matchCount](const FileMatches &file) {
        if (_disposed || generation != _generation) return;
        _files.push_back(file);
        *matchCount += file.matchCount;
        // The text is built when the timer fires, not now, so it shows the totals reached by then.
        scheduleFlush(generation, [this, matchCount] {
            return QStringLiteral("Searching\u2026 ") + QString::number(*matchCount) + QStringLiteral(" matches in ") +
                   QString::number(qint64(_files.size())) + QStringLiteral(" files");
        });
    });

    // The controller may be destroyed while the coroutine is suspended. `self` lives in the
    // coroutine frame and has to be tested before any member is read, `_disposed` included.
    QPointer<FindController> self(this);
    auto finishing = session->done();
    const TextSearchSummary summary = co_await std::move(finishing);
    if (self && !_disposed && generation == _generation) {
        // Without this a flush still pending could replace the final summary with a "Searching"
        // line.
        _flushTimer.stop();
        _session.reset();
        update([&](FindState &s) {
            s.status = FindStatus::done;
            s.summary = summary;
            s.results = snapshot(describeSummary(summary));
        });
    }
    co_return summary;
}

void FindController::cancel() {
    // The generation stays the same, so the cancelled search still counts as current and publishes
    // its summary once its done() completes.
    if (_session) _session->cancel();
}

void FindController::scheduleFlush(qint64 generation, std::function<QString()> statusText) {
    // Limits the rate and does not debounce: the first call starts the timer and later ones do not
    // push it back, so results keep appearing during a steady stream of matches.
    if (_flushTimer.isActive()) return;
    _flushGeneration = generation;
    _flushText = std::move(statusText);
    _flushTimer.start();
}

void FindController::publishError(const QString &message) {
    _header = QStringLiteral("Find in Files");
    _whereLine.reset();
    _files.clear();
    TextSearchSummary summary;
    // An error takes the same form as a finished search, with status `done` and the message in the
    // summary, so the results tab shows it like any other outcome.
    summary.errorMessage = message;
    update([&](FindState &s) {
        s.status = FindStatus::done;
        s.summary = summary;
        s.results = snapshot(message);
    });
    openResultsTab();
}

void FindController::openResultsTab() { _tabs.openTab(TabItem::findResults(), true); }

FindResultsSnapshot FindController::snapshot(const QString &statusText) {
    // The counter goes up with each snapshot, so two with the same content still carry different
    // numbers.
    return FindResultsSnapshot{_header, _whereLine, _files, statusText, _displayRoot, ++_snapshotCounter};
}

void FindController::remember(QStringList &history, const QString &text) {
    if (text.trimmed().isEmpty()) return;
    // Moves a repeated entry to the front instead of listing it twice: "b" added to a, b, c gives
    // b, a, c. Blank text is not remembered.
    history.removeOne(text);
    history.prepend(text);
    while (history.size() > kHistoryLimit) history.removeLast();
}

// Answers in tab order with the open files that have unsaved changes and occur in the results.
// These are the files a replacement on disk would put in conflict with the editor.
QStringList FindController::dirtyOpenFilesInResults() const {
    if (!_state.results) return {};
    QSet<QString> inResults;
    for (const FileMatches &file : _state.results->fileMatches) inResults.insert(file.path);
    QStringList dirty;
    for (const TabItem &tab : _tabs.state().tabs)
        if (tab.kind == TabKind::file && tab.isDirty && inResults.contains(tab.filePath)) dirty << tab.filePath;
    return dirty;
}

// `skip` is taken by value because a coroutine outlives the call: a reference could dangle after
// the first co_await.
QCoro::Task<std::optional<ReplaceReport>> FindController::replaceInResults(QSet<QString> skip) {
    const std::optional<QString> rg = _rgPath ? _rgPath() : std::nullopt;
    if (!_state.results || !rg || _state.query.isEmpty()) co_return std::nullopt;
    remember(_replaceHistory, _state.replace);
    // The run works on what the user saw and confirmed, even if the fields change meanwhile.
    const FindState start = _state;
    const RipgrepTextReplace replacer(*rg);
    QPointer<FindController> self(this);
    ReplaceReport report;
    // The loop uses only locals of the coroutine, so it runs to its end even if the controller is
    // destroyed on the way. Files are handled one after another, and a failed one does not stop
    // the rest.
    for (const FileMatches &file : start.results->fileMatches) {
        if (skip.contains(file.path)) {
            report.skippedFiles.emplace_back(file.path, QStringLiteral("unsaved changes in editor"));
            continue;
        }
        auto replacing = replacer.replaceFile(file.path, start.query, start.replace, start.isRegex, start.caseSensitive,
                                              start.wholeWord);
        const ReplaceFileResult result = co_await std::move(replacing);
        switch (result.status) {
        case ReplaceStatus::replaced:
            ++report.fileCount;
            // Adds the number of matches the search recorded for this file.
            report.matchCount += file.matchCount;
            break;
        case ReplaceStatus::unchanged: break;
        case ReplaceStatus::skipped:
            report.skippedFiles.emplace_back(file.path, result.message.value_or(QStringLiteral("skipped")));
            break;
        case ReplaceStatus::failed:
            report.failedFiles.emplace_back(file.path, result.message.value_or(QStringLiteral("failed")));
            break;
        }
    }
    // Only the display needs the controller; the report is returned either way.
    if (self && !_disposed) {
        QString text = QStringLiteral("Replaced ") + QString::number(report.matchCount) + QStringLiteral(" matches in ") +
                       QString::number(report.fileCount) + QStringLiteral(" files");
        QStringList notes;
        if (!report.skippedFiles.empty()) notes << QString::number(qint64(report.skippedFiles.size())) + QStringLiteral(" skipped");
        if (!report.failedFiles.empty()) notes << QString::number(qint64(report.failedFiles.size())) + QStringLiteral(" failed");
        // Gives for example "Replaced 7 matches in 2 files (1 skipped, 1 failed)", and no brackets
        // if there is nothing to note.
        if (!notes.isEmpty()) text += QStringLiteral(" (") + notes.join(QStringLiteral(", ")) + u')';
        update([&](FindState &s) { s.results = snapshot(text); });
    }
    co_return report;
}

}  // namespace tl
