/*
 * Bridges the find bar's QML to a workspace's FindController, which holds the state: getters read
 * it live, setters and toggles forward to it, and its stateChanged comes back as the model's own
 * signals. A controller has to be attached, by classBegin or setController, before the other
 * methods run, since they use the pointer unchecked. Replacing is a coroutine that searches, emits
 * a confirmation request, sleeps until the answer signal arrives, then replaces and reports in a
 * toast. wireFind separately tells a controller which folders belong to the project.
 */
#include "app/coding/find_bar_model.h"

#include <QPointer>

#include <qcoro/qcorosignal.h>

#include "app/coding/coding_projects.h"
#include "app/coding/coding_workspace.h"
#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "services/coding_workspace/find_controller.h"
#include "utils/log.h"

namespace tl {

namespace {

// `one` is the whole singular phrase, number included, while `many` is only the noun: 1 gives "1
// match", 0 gives "0 matches".
QString counted(qint64 n, const char *one, const char *many) {
    return n == 1 ? QString::fromLatin1(one) : QString::number(n) + u' ' + QString::fromLatin1(many);
}

}  // namespace

void wireFind(FindController &find, CodingProjects *panel) {
    // The folders are read on each call of the reader, so a changed root path is picked up without
    // wiring again. The QPointer lets the reader outlive the panel, giving an empty list from then
    // on.
    find.setProjectRootsReader([projects = QPointer<CodingProjects>(panel)] {
        QStringList roots;
        if (!projects) return roots;
        if (!projects->rootPath().isEmpty()) roots << projects->rootPath();
        return roots + projects->additionalRoots();
    });
}

FindBarModel::FindBarModel(QObject *parent) : QObject(parent) {}

void FindBarModel::classBegin() {
    // The engine is looked up here because a QML-made object has no engine association yet while
    // its constructor runs.
    if (CodingWorkspace *workspace = engineContextFor<CodingWorkspace>(this)) setController(&workspace->find());
}

// `controller` must not be null. The old connection is dropped first, so a replaced controller can
// no longer trigger signals here.
void FindBarModel::setController(FindController *controller) {
    disconnect(_connection);
    _ctl = controller;
    // Taking over the current tick keeps the first state change after attaching from looking like
    // a new focus request.
    _lastFocusTick = _ctl->state().focusTick;
    _connection = connect(_ctl, &FindController::stateChanged, this, [this] {
        Q_EMIT changed();
        // Edits that leave the tick alone emit only `changed`. If it goes from 3 to 4,
        // focusTickChanged follows too; the new value is stored before emitting, so a nested state
        // change does not announce it twice.
        if (_ctl->state().focusTick != _lastFocusTick) {
            _lastFocusTick = _ctl->state().focusTick;
            Q_EMIT focusTickChanged();
        }
    });
    Q_EMIT changed();
}

bool FindBarModel::shown() const { return _ctl->state().visible; }
int FindBarModel::focusTick() const { return _ctl->state().focusTick; }
QString FindBarModel::query() const { return _ctl->state().query; }
QString FindBarModel::where() const { return _ctl->state().where; }
QString FindBarModel::replace() const { return _ctl->state().replace; }
bool FindBarModel::isRegex() const { return _ctl->state().isRegex; }
bool FindBarModel::caseSensitive() const { return _ctl->state().caseSensitive; }
bool FindBarModel::wholeWord() const { return _ctl->state().wholeWord; }
bool FindBarModel::showContext() const { return _ctl->state().showContext; }
bool FindBarModel::searching() const { return _ctl->state().status == FindStatus::searching; }
QStringList FindBarModel::queryHistory() const { return _ctl->queryHistory(); }
QStringList FindBarModel::whereHistory() const { return _ctl->whereHistory(); }
QStringList FindBarModel::replaceHistory() const { return _ctl->replaceHistory(); }

void FindBarModel::setQuery(const QString &text) { _ctl->setQuery(text); }
void FindBarModel::setWhere(const QString &text) { _ctl->setWhere(text); }
void FindBarModel::setReplace(const QString &text) { _ctl->setReplace(text); }
void FindBarModel::toggleRegex() { _ctl->toggleRegex(); }
void FindBarModel::toggleCaseSensitive() { _ctl->toggleCaseSensitive(); }
void FindBarModel::toggleWholeWord() { _ctl->toggleWholeWord(); }
void FindBarModel::toggleShowContext() { _ctl->toggleShowContext(); }
void FindBarModel::hide() { _ctl->hide(); }
void FindBarModel::cancel() { _ctl->cancel(); }

void FindBarModel::search() {
    // The controller is a parameter, not a capture: parameters are copied into the coroutine's
    // frame, whereas captures would die with the temporary lambda at the first suspension.
    launchGuarded(this, [](FindController *ctl) -> QCoro::Task<void> {
        auto searching = ctl->search();
        co_await std::move(searching);
    }(_ctl),
                  [](const QString &error) { logLine(QStringLiteral("[find] search failed: ") + error); });
}

void FindBarModel::replaceInFiles() {
    launchGuarded(this, runReplace(), [](const QString &error) { logLine(QStringLiteral("[find] replace failed: ") + error); });
}

// Resumes a runReplace that is waiting on this signal; with none waiting, the answer is not kept
// for a later run.
void FindBarModel::answerReplace(bool confirmed) { Q_EMIT replaceAnswered(confirmed); }

QCoro::Task<void> FindBarModel::runReplace() {
    QPointer<FindBarModel> self(this);
    // The local copy keeps the whole run on one controller, even if setController swaps the member
    // during a wait.
    FindController *ctl = _ctl;
    auto searching = ctl->search();
    const auto summary = co_await std::move(searching);
    // The model may be destroyed during any wait, so `self` is tested after each one before
    // members are touched. A failed or cancelled search ends the run without a toast from here.
    if (!self || !summary || summary->errorMessage || summary->cancelled) co_return;
    if (summary->matchCount == 0) {
        AppToast::info(QStringLiteral("No matches to replace"));
        co_return;
    }
    // Taken before the dialog, so the number of skipped files shown there matches the set later
    // handed to replaceInResults.
    const QStringList dirty = ctl->dirtyOpenFilesInResults();
    const QString query = ctl->state().query;
    const QString replacement = ctl->state().replace;
    // The wait on replaceAnswered starts only after this emit returns, so a handler must show the
    // dialog and answer later, not from inside the handler.
    Q_EMIT confirmRequested(confirmMessage(summary->matchCount, summary->fileCount),
                            confirmDetail(query, replacement, summary->limitHit, int(dirty.size())));
    const bool confirmed = co_await qCoro(this, &FindBarModel::replaceAnswered);
    if (!self || !confirmed) co_return;
    auto replacing = ctl->replaceInResults(QSet<QString>(dirty.begin(), dirty.end()));
    const auto report = co_await std::move(replacing);
    if (!self || !report) co_return;
    // With 2 skipped and 1 failed file the text ends in "(3 skipped or failed)". One failed file
    // is enough for an error toast; skipped files alone give a warning.
    const qint64 notDone = qint64(report->skippedFiles.size() + report->failedFiles.size());
    QString text = QStringLiteral("Replaced ") + QString::number(report->matchCount) + QStringLiteral(" matches in ") +
                   QString::number(report->fileCount) + QStringLiteral(" files");
    if (notDone > 0) text += QStringLiteral(" (") + QString::number(notDone) + QStringLiteral(" skipped or failed)");
    if (!report->failedFiles.empty()) AppToast::error(text);
    else if (notDone == 0) AppToast::success(text);
    else AppToast::warning(text);
}

QString FindBarModel::withWherePlaceholder(const QString &where, const QString &placeholder) {
    const QString trimmed = where.trimmed();
    // Text of only spaces counts as empty and yields the placeholder alone.
    return trimmed.isEmpty() ? placeholder : trimmed + QStringLiteral(", ") + placeholder;
}

// 12 matches in 1 file read "Replace 12 matches in 1 file?".
QString FindBarModel::confirmMessage(qint64 matches, qint64 files) {
    return QStringLiteral("Replace ") + counted(matches, "1 match", "matches") + QStringLiteral(" in ") +
           counted(files, "1 file", "files") + u'?';
}

// Two lines are fixed and two conditional: a search that hit its limit with 2 dirty files gives
// four lines, a complete one with none gives two.
QString FindBarModel::confirmDetail(const QString &query, const QString &replacement, bool limitHit, int dirtyFiles) {
    QStringList lines{u'"' + query + QStringLiteral("\"  \u2192  \"") + replacement + u'"',
                      QStringLiteral("This rewrites the files on disk and cannot be undone.")};
    if (limitHit) lines << QStringLiteral("The search stopped at its limit, so some files are not included.");
    if (dirtyFiles > 0) lines << QString::number(dirtyFiles) + QStringLiteral(" open file(s) with unsaved changes will be skipped.");
    return lines.join(u'\n');
}

}  // namespace tl
