/*
 * Carries one review of proposed care tasks from generation through editing to the commit and its
 * undo. open starts a session and generate fills the list; the edits address entries by position,
 * and commitAll writes the list and closes the review. Results of generating and committing count
 * only while _session still has the number they started with, and open and close both raise it.
 * The rows are rebuilt on each changed signal, so code that alters _proposals has to emit it.
 */
#include "app/orchard/care_pages_task_proposals.h"

#include <QLocale>
#include <QPointer>

#include <algorithm>

#include "app/guarded_launcher.h"
#include "app/orchard/care_pages_rules.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"
#include "utils/errors.h"

namespace tl::orchard {

TaskProposalSheetModel::TaskProposalSheetModel(QObject *parent)
    : OrchardBoundModel(parent),
      _rows(std::make_unique<MapListModel>(
          QList<QByteArray>{"key", "title", "notes", "emoji", "dateText", "date", "repeatEveryDays", "selected"}, QStringLiteral("key"))) {
    // Every change of the review may change the entries: one place shows them.
    connect(this, &TaskProposalSheetModel::changed, this, &TaskProposalSheetModel::showProposals);
}

// Throws instead of returning null, so both callers, generate and commitAll, call it inside a try
// block.
std::shared_ptr<const TaskProposalController> TaskProposalSheetModel::controller() const {
    OrchardViews *orchardViews = orchard();
    if (!orchardViews) throw StateError(QStringLiteral("taskProposalControllerProvider read before sign-in."));
    return orchardViews->taskProposals();
}

// An error takes precedence over the list. No list at all means that generation is still running,
// while a list without entries means that it ended with nothing to propose.
QString TaskProposalSheetModel::state() const {
    if (_error) return QStringLiteral("error");
    if (!_proposals) return QStringLiteral("generating");
    return _proposals->isEmpty() ? QStringLiteral("empty") : QStringLiteral("list");
}

void TaskProposalSheetModel::showProposals() {
    QList<QVariantMap> rows;
    // Read once, so that all rows count their days from the same moment even around midnight.
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    // Without a list the loop has nothing to do and the rows are emptied.
    for (const TaskProposal &p : _proposals.value_or(QList<TaskProposal>())) {
        const QDate date = p.dueDate.toLocalTime().date();
        // The size before appending is the entry's position, counted from 0, and so the same index
        // that toggle and applyEdit expect.
        rows << QVariantMap{{QStringLiteral("key"), QString::number(rows.size())},
                            {QStringLiteral("title"), p.title},
                            {QStringLiteral("notes"), p.notes.value_or(QString())},
                            {QStringLiteral("emoji"), p.sourceRecipeKind ? recipeKindEmoji(*p.sourceRecipeKind) : QStringLiteral("📌")},
                            {QStringLiteral("dateText"), chinese.toString(date, QStringLiteral("M月d日")) + QStringLiteral(" · ") +
                                                             proposalDayLabel(calendarDaysBetween(now, p.dueDate))},
                            {QStringLiteral("date"), date.toString(Qt::ISODate)},
                            {QStringLiteral("repeatEveryDays"), p.repeatEveryDays.value_or(0)},
                            {QStringLiteral("selected"), p.selected}};
    }
    _rows->setRows(std::move(rows));
}

int TaskProposalSheetModel::selectedCount() const {
    const auto list = _proposals.value_or(QList<TaskProposal>());
    return int(std::count_if(list.begin(), list.end(), [](const TaskProposal &p) { return p.selected; }));
}

// False while there is no list, but true for an empty one, since 0 equals 0.
bool TaskProposalSheetModel::allSelected() const { return _proposals && selectedCount() == _proposals->size(); }

void TaskProposalSheetModel::open(const QString &treeId) {
    // Raised before generate, which reads the number for its own callbacks.
    ++_session;
    _treeId = treeId;
    _committing = false;
    // A new object rather than a cleared one: a commit of an earlier review that is still running
    // keeps its own progress and cannot mix with this one. A retry through generate alone keeps
    // the object.
    _progress = std::make_shared<CommitProgress>();
    generate();
}

void TaskProposalSheetModel::close() {
    // Work already under way is not stopped; its result just no longer matches the session.
    ++_session;
    _proposals.reset();
    _error.reset();
    _committing = false;
    Q_EMIT changed();
}

void TaskProposalSheetModel::generate() {
    // Dropping both the list and the error brings the state back to "generating" at once.
    _proposals.reset();
    _error.reset();
    Q_EMIT changed();
    const quint64 session = _session;
    QPointer<TaskProposalSheetModel> self(this);
    auto fail = [self, session](const QString &error) {
        if (!self || self->_session != session) return;
        self->_error = error;
        Q_EMIT self->changed();
    };
    // controller() is evaluated as an argument, before the coroutine exists, so its exception does
    // not go through the launcher's error callback and is passed to fail here.
    try {
        launchGuarded(this,
                      [](std::shared_ptr<const TaskProposalController> controller, QString treeId, QPointer<TaskProposalSheetModel> self,
                         quint64 session) -> QCoro::Task<void> {
                          QList<TaskProposal> list = co_await controller->generate(treeId);
                          // The sheet may have been destroyed, closed or opened for another tree
                          // during the wait.
                          if (!self || self->_session != session) co_return;
                          self->_proposals = list;
                          Q_EMIT self->changed();
                      }(controller(), _treeId, self, session),
                      fail);
    } catch (const std::exception &error) {
        fail(QString::fromUtf8(error.what()));
    }
}

void TaskProposalSheetModel::toggle(int index) {
    // Also covers a call that arrives while no list is there.
    if (!_proposals || index < 0 || index >= _proposals->size()) return;
    (*_proposals)[index].selected = !(*_proposals)[index].selected;
    Q_EMIT changed();
}

void TaskProposalSheetModel::toggleAll(bool selected) {
    if (!_proposals) return;
    for (TaskProposal &p : *_proposals) p.selected = selected;
    Q_EMIT changed();
}

void TaskProposalSheetModel::applyEdit(int index, const QString &title, const QString &notes, const QString &dueText) {
    if (!_proposals || index < 0 || index >= _proposals->size()) return;
    // A commit under way holds its own copy of the list, so an edit made here does not reach it.
    TaskProposal &p = (*_proposals)[index];
    if (!title.trimmed().isEmpty()) p.title = title.trimmed();
    p.notes = notes.trimmed().isEmpty() ? std::nullopt : std::optional(notes.trimmed());
    // Text that is not a real date, such as "2024-02-30", leaves the due date as it was;
    // "2024-03-05" becomes local midnight of that day.
    if (const QDate dueDate = QDate::fromString(dueText, Qt::ISODate); dueDate.isValid()) p.dueDate = QDateTime(dueDate, QTime(0, 0));
    Q_EMIT changed();
}

void TaskProposalSheetModel::commitAll() {
    // Refuses a second commit while one is running, so the same entries are not sent twice at
    // once.
    if (!_proposals || _proposals->isEmpty() || _committing) return;
    std::shared_ptr<const TaskProposalController> proposals;
    try {
        // Fetched before _committing is set, so a failure here leaves no busy state behind.
        proposals = controller();
    } catch (const std::exception &) {
        return;
    }
    _committing = true;
    Q_EMIT changed();
    // Taken now: the toasts and the undo outlive the sheet.
    QPointer<ToastOverlay> overlay = AppToast::captureOverlay();
    const quint64 session = _session;
    QPointer<TaskProposalSheetModel> self(this);
    // The list is passed whole, with its selected flags. Everything the coroutine needs comes in
    // as parameters, because its capture-free closure does not last until the commit ends.
    launchGuarded(
        this,
        [](std::shared_ptr<const TaskProposalController> controller, QList<TaskProposal> list, std::shared_ptr<CommitProgress> progress,
           QPointer<ToastOverlay> overlay, QPointer<TaskProposalSheetModel> self, quint64 session) -> QCoro::Task<void> {
            const CommitResult result = co_await controller->commit(list, progress);
            if (!self || self->_session != session) co_return;
            self->_committing = false;
            // Emitted before close, which empties the list and raises the session. What follows
            // uses only local values, not the sheet.
            Q_EMIT self->committed();
            self->close();
            if (!overlay) co_return;
            // A commit with nothing selected ends here, with a notice and no undo.
            if (result.tasks.isEmpty()) {
                AppToast::showOnOverlay(overlay, QStringLiteral("没有勾选任何任务"), AppToastType::info);
                co_return;
            }
            const QString batchId = result.batchId;
            // The undo action holds the controller and the batch id itself, so it works after the
            // sheet has dropped its data.
            AppToast::showOnOverlay(overlay, QStringLiteral("已添加 %1 个任务").arg(result.tasks.size()), AppToastType::success, std::nullopt,
                                    QStringLiteral("撤销"), [controller, batchId, overlay] {
                                        // An undo that fails shows nothing.
                                        [](std::shared_ptr<const TaskProposalController> controller, QString batchId,
                                           QPointer<ToastOverlay> overlay) -> QCoro::Task<void> {
                                            // This coroutine is started without the launcher, so
                                            // it has to catch its own failures.
                                            try {
                                                co_await controller->undoBatch(batchId);
                                            } catch (const std::exception &) {
                                                co_return;
                                            }
                                            // Checked again because the overlay may have gone
                                            // while the undo ran.
                                            if (overlay) AppToast::showOnOverlay(overlay, QStringLiteral("已撤销"), AppToastType::info);
                                        }(controller, batchId, overlay);
                                    });
        }(proposals, *_proposals, _progress, overlay, self, session),
        [self, session, overlay](const QString &error) {
            if (!self || self->_session != session) return;
            if (overlay) AppToast::showOnOverlay(overlay, QStringLiteral("写入失败: ") + error, AppToastType::error);
            // The list and _progress stay as they are, so the next commitAll passes the same
            // progress and can continue a partly written batch.
            self->_committing = false;
            Q_EMIT self->changed();
        });
}

}  // namespace tl::orchard
