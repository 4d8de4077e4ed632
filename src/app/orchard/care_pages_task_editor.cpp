/*
 * Writes a care task from the editor's fields and builds the tree choices from the cached tree
 * list. save trims and checks the input, turns blank fields into absent values and hands them to
 * the writeTask coroutine, whose success and failure both end in one callback. _attempt ties that
 * callback to the save that started it, so a result that comes after discard is ignored.
 */
#include "app/orchard/care_pages_task_editor.h"

#include <QPointer>

#include <algorithm>

#include "app/guarded_launcher.h"
#include "services/orchard/orchard_views.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {

QString treeChoiceLabel(const TreeEntity &tree) {
    const QString name = tree.cultivarName.value_or(QString());
    if (!name.isEmpty()) return name;
    return tree.speciesId ? QStringLiteral("(已绑定种)") : QStringLiteral("—");
}

// The parameters are taken by value because the coroutine outlives the caller's expression when it
// suspends; the shared pointer keeps the repository alive until the write ends.
QCoro::Task<void> writeTask(std::shared_ptr<const CareScheduleRepository> schedule, QString taskId, QString title,
                            std::optional<QString> notes, QDateTime due, std::optional<qint64> repeat, std::optional<QString> treeId) {
    if (taskId.isEmpty()) {
        co_await schedule->createManualTask(due, notes, repeat, title, treeId);
        co_return;
    }
    const QList<ManualCareTask> tasks = co_await schedule->manualTasksForTree(std::nullopt);
    const auto found = std::find_if(tasks.begin(), tasks.end(), [&](const ManualCareTask &t) { return t.id == taskId; });
    // Thrown when the task is no longer there at saving time; the coroutine then fails and save
    // reports the text as its error.
    if (found == tasks.end()) throw StateError(QStringLiteral("任务不存在"));
    // Starts from the stored task, so whatever is not assigned below keeps its loaded value.
    ManualCareTask task = *found;
    task.title = title;
    task.notes = notes;
    task.dueDate = due;
    task.repeatEveryDays = repeat;
    task.treeId = treeId;
    co_await schedule->updateManualTask(task);
}

}  // namespace

ManualTaskEditorModel::ManualTaskEditorModel(QObject *parent)
    : OrchardBoundModel(parent), _treeChoices(std::make_unique<MapListModel>(QList<QByteArray>{"id", "label"}, QStringLiteral("id"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &ManualTaskEditorModel::recompute);
    // Run once at construction, so the "none" row is there before an orchard is bound.
    recompute();
}

void ManualTaskEditorModel::recompute() {
    _recompute.run([this] {
        // The empty id of this row is what save turns into "no tree".
        QList<QVariantMap> choices{{{QStringLiteral("id"), QString()}, {QStringLiteral("label"), QStringLiteral("无（通用提醒）")}}};
        if (OrchardViews *orchardViews = orchard())
            if (const auto trees = orchardViews->cache().current<QList<TreeEntity>>(views::allTrees))
                for (const TreeEntity &tree : *trees)
                    choices << QVariantMap{{QStringLiteral("id"), tree.id}, {QStringLiteral("label"), treeChoiceLabel(tree)}};
        _treeChoices->setRows(std::move(choices));
    });
}

void ManualTaskEditorModel::setErrorText(const QString &text) {
    if (text == _errorText) return;
    _errorText = text;
    Q_EMIT changed();
}

void ManualTaskEditorModel::discard() {
    // Makes a pending save's callback see a foreign number and return. The write itself is not
    // cancelled.
    ++_attempt;
    _saving = false;
    _errorText.clear();
    Q_EMIT changed();
}

void ManualTaskEditorModel::save(const QString &taskId, const QString &title, const QString &notes, const QString &dueDate,
                                 int repeatEveryDays, const QString &treeId) {
    const QString trimmed = title.trimmed();
    if (trimmed.isEmpty()) {
        setErrorText(QStringLiteral("请填写任务标题"));
        return;
    }
    OrchardViews *orchardViews = orchard();
    // A second save is ignored while one is running.
    if (!orchardViews || _saving) return;
    _saving = true;
    _errorText.clear();
    Q_EMIT changed();
    const quint64 attempt = ++_attempt;
    const QString trimmedNotes = notes.trimmed();
    QPointer<ManualTaskEditorModel> self(this);
    // Checks the model first, as it may be destroyed during the write. _saving is cleared and
    // announced before saved is emitted, so a listener of saved finds the model idle.
    auto finish = [self, attempt](const std::optional<QString> &error) {
        if (!self || self->_attempt != attempt) return;
        self->_saving = false;
        if (error) self->_errorText = QStringLiteral("保存失败: ") + *error;
        Q_EMIT self->changed();
        if (!error) Q_EMIT self->saved();
    };
    // The inner coroutine lambda captures nothing and gets its data as parameters: the closure is
    // gone after this statement, while parameters live on in the coroutine. If the write throws,
    // done is skipped and the error callback runs instead.
    launchGuarded(this,
                  [](QCoro::Task<void> writing, std::function<void(std::optional<QString>)> done) -> QCoro::Task<void> {
                      co_await std::move(writing);
                      done(std::nullopt);
                  }(writeTask(orchardViews->careSchedule(), taskId, trimmed,
                              trimmedNotes.isEmpty() ? std::nullopt : std::optional(trimmedNotes), QDateTime(QDate::fromString(dueDate, Qt::ISODate), QTime(0, 0)),
                              repeatEveryDays > 0 ? std::optional<qint64>(repeatEveryDays) : std::nullopt,
                              treeId.isEmpty() ? std::nullopt : std::optional(treeId)),
                    finish),
                  [finish](const QString &error) { finish(error); });
}

}  // namespace tl::orchard
