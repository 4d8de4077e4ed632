/*
 * Turns a tree's state, selected recipes and recent care logs into a prompt, reads the model's
 * JSON answer back as task proposals, and writes the chosen ones as a batch of manual tasks. The
 * controller gathers the inputs and calls the generator, which builds both prompts, awaits the
 * JSON client and hands the answer to the parser; the controller then attaches recipe ids.
 * Proposal ids made while parsing are what a commit uses to tell written entries from unwritten
 * ones, so they must survive the review unchanged. Undo needs only the batch id that the commit
 * returned.
 */
#include "services/orchard/task_proposals.h"

#include <QLocale>
#include <QStringList>

#include <cmath>

#include "services/api/llm_json_client.h"
#include "services/orchard/recipe_text.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

constexpr double kTemperature = 0.4;
constexpr qint64 kMaxTokens = 1600;
// A due date offset beyond this is pulled back to it, not rejected.
constexpr qint64 kMaxOffsetDays = 365;
// Looser than the 20 characters the system prompt asks for, so a slightly long title survives
// whole.
constexpr int kMaxTitleLength = 40;
// The log heading in the user prompt spells out this number, so the two must change together.
constexpr int kPromptLogs = 10;

// The field names here are the keys parseProposals looks up, and the recipe kind words go through
// tryRecipeKindFromDbValue; renaming one on either side loses that field. Of the limits stated,
// the parser enforces a non-negative offset and a title length; the task count, the spacing and
// the 14-day rule are left to the model. An empty entry becomes a blank line when the list is
// joined.
const QStringList kSystemPromptLines = {
    QStringLiteral("你是果树栽培任务规划专家。给定一棵树的当前状态、用户选用的配方（配土/肥水/修剪/换盆）、最近护理记录和日期，你需要生成未来一段时间内的具体养护任务清单。"),
    QString(),
    QStringLiteral("严格规则："),
    QStringLiteral("1. **只返回合法 JSON**，顶层为 `{\"tasks\": [...]}`，不要任何散文、代码块围栏或注释。"),
    QStringLiteral("2. 每个 task 至少包含字段："),
    QStringLiteral("   - `title` (string, ≤20 字, 用中文, 动词+对象, 例: \"施花前磷钾肥\")"),
    QStringLiteral("   - `due_date_offset_days` (int, 0 = 今天, 正数向后, 负数不允许)"),
    QStringLiteral("   - `source_recipe_kind` (string, \"soil\"/\"feeding\"/\"pruning\"/\"repot\", 或 null 若任务不来自具体配方)"),
    QStringLiteral("3. 可选字段："),
    QStringLiteral("   - `notes` (string, ≤50 字, 具体操作提示, 例: \"用 NPK 15-10-30, 每棵 2g, 溶于 1L 水浇根\")"),
    QStringLiteral("   - `repeat_every_days` (int > 0, 仅当是周期任务时填)"),
    QStringLiteral("4. **任务数量控制**：通常 3-8 条。少则说明用户最近刚做过很多事，多也别超过 12。"),
    QStringLiteral("5. **时间分布**：别全部堆在一天；按配方节奏合理展开到 horizon 窗口内。"),
    QStringLiteral("6. **不要重复最近 14 天内已完成的任务**（参考 recent_care_logs 中的 action_type）。"),
    QStringLiteral("7. **不要生成时间点不合理的任务**，比如在冬眠期建议施氮肥。"),
    QStringLiteral("8. **不要承诺用户没选配方的 kind**：若用户没选配土配方，就别生成 soil 任务，除非有压倒性理由（如 recent_care_logs 显示盆土板结）。"),
    QString(),
    QStringLiteral("如果用户什么都没选且最近没啥事，生成 1-3 条通用的\"观察 + 浇水 + 肥料检查\"类任务即可。"),
};

// Converts to local time before taking the date, because the calendar day can differ: 2024-03-04
// 20:00 UTC is "2024-03-05" at UTC+8. Month and day are padded to two digits.
QString isoDate(const QDateTime &time) {
    const QDate d = time.toLocalTime().date();
    return QStringLiteral("%1-%2-%3").arg(d.year(), 4, 10, QChar(u'0')).arg(d.month(), 2, 10, QChar(u'0')).arg(d.day(), 2, 10, QChar(u'0'));
}

// The shortest text that reads back as the same value, with ".0" after a whole one (6.0).
QString decimal(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // Text with an exponent, such as "1e+20", and the non-finite values are left alone, since ".0"
    // after them would not read as a number.
    if (!text.contains(u'.') && !text.contains(u'e') && std::isfinite(value)) text += QStringLiteral(".0");
    return text;
}

// Gives the pieces for a joined list: 15, 10, 30 becomes "15-10-30" for NPK and 2, 3 becomes "2,3"
// for months.
QStringList numbers(const QList<qint64> &values) {
    QStringList out;
    for (qint64 v : values) out << QString::number(v);
    return out;
}

// A field that must be a number when present; null counts as absent.
std::optional<qint64> truncatedNumber(const Json &task, const char *key) {
    const auto it = task.find(key);
    if (it == task.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw ArgumentError(QStringLiteral("%1 must be a number").arg(QLatin1String(key)));
    // An integer is read directly, without a detour through double that would round large values.
    // A fraction is cut toward zero, so 2.9 gives 2 and -0.5 gives 0.
    return it->is_number_integer() ? it->get<qint64>() : qint64(std::trunc(it->get<double>()));
}

// Follows the same contract as truncatedNumber, for text: absent or null gives none, another type
// throws. Empty text is returned as it is, not as none.
std::optional<QString> optionalString(const Json &task, const char *key) {
    const auto it = task.find(key);
    if (it == task.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ArgumentError(QStringLiteral("%1 must be text").arg(QLatin1String(key)));
    return fromStd(it->get<std::string>());
}

// More lenient than the other readers: a title that is not text is kept as its JSON form, so the
// number 12 becomes "12". A missing or null title comes back empty, which makes parseProposals
// drop the task instead of throwing.
QString titleText(const Json &task) {
    const auto it = task.find("title");
    if (it == task.end() || it->is_null()) return {};
    return it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
}

// None means that the user has selected no recipe of that kind, even though a proposal may still
// name the kind.
std::optional<QString> selectedRecipeId(const SelectedRecipesSnapshot &snapshot, RecipeKind kind) {
    switch (kind) {
    case RecipeKind::soil: return snapshot.soil ? std::optional(snapshot.soil->meta.id) : std::nullopt;
    case RecipeKind::feeding: return snapshot.feeding ? std::optional(snapshot.feeding->meta.id) : std::nullopt;
    case RecipeKind::pruning: return snapshot.pruning ? std::optional(snapshot.pruning->meta.id) : std::nullopt;
    case RecipeKind::repot: return snapshot.repot ? std::optional(snapshot.repot->meta.id) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// ---- record ----------------------------------------------------------------------------------

QString TaskProposal::dueDateIsoDate() const { return isoDate(dueDate); }

// An absent repeat interval or recipe kind is written as an explicit null, so the keys are present
// in every record.
Json TaskProposal::toJson() const {
    return Json{{"id", id},
                {"treeId", treeId},
                {"title", title},
                {"notes", notes},
                {"dueDate", dueDate.toString(Qt::ISODateWithMs)},
                {"repeatEveryDays", repeatEveryDays ? Json(*repeatEveryDays) : Json(nullptr)},
                {"sourceRecipeKind", sourceRecipeKind ? Json(recipeKindDbValue(*sourceRecipeKind)) : Json(nullptr)},
                {"sourceRecipeId", sourceRecipeId},
                {"selected", selected}};
}

QString TaskProposal::toString() const {
    const QString none = QStringLiteral("null");
    // The values go into one arg() call because chained calls would take a "%2" inside a title for
    // a placeholder. The second half restarts its numbering at %1, so it must be filled in
    // separately and appended afterwards.
    return QStringLiteral("TaskProposal(id: %1, treeId: %2, title: %3, notes: %4, dueDate: %5, repeatEveryDays: %6, ")
               .arg(id, treeId, title, notes.value_or(none), dueDate.toString(Qt::ISODateWithMs),
                    repeatEveryDays ? QString::number(*repeatEveryDays) : none) +
           QStringLiteral("sourceRecipeKind: %1, sourceRecipeId: %2, selected: %3)")
               .arg(sourceRecipeKind ? QStringLiteral("RecipeKind.") + recipeKindDbValue(*sourceRecipeKind) : none,
                    sourceRecipeId.value_or(none), selected ? QStringLiteral("true") : QStringLiteral("false"));
}

// ---- generator -------------------------------------------------------------------------------

QString TaskProposalGenerator::systemPrompt() { return kSystemPromptLines.join(u'\n') + u'\n'; }

// Writes the date, plant, recipe and log sections in a fixed order. Optional facts are left out
// when unset, while an empty recipe selection or log list gets a line saying so. The time is
// passed in, so that the printed date, growth stage and age all refer to the same moment.
QString TaskProposalGenerator::userPrompt(const QDateTime &now, const QList<CareLogEntity> &logs, const SelectedRecipesSnapshot &snapshot,
                                          const TreeEntity &tree) {
    QStringList lines{QStringLiteral("## 当前日期"), isoDate(now), QStringLiteral("## 规划窗口"), QStringLiteral("30 天"),
                      QStringLiteral("## 植物信息")};
    if (tree.speciesId) lines << QStringLiteral("- 种 species_id: ") + *tree.speciesId;
    if (tree.cultivarName) lines << QStringLiteral("- 栽培品种: ") + *tree.cultivarName;
    lines << QStringLiteral("- 种植方式: ") + plantingModeText(tree.plantingMode);
    lines << QStringLiteral("- 生长阶段: ") + growthStageLabel(tree.resolvedGrowthStage(now.toUTC()));
    lines << QStringLiteral("- 有效苗龄: ") + QString::number(tree.effectiveAgeYears(now.toUTC()), 'f', 1) + QStringLiteral(" 年");
    if (tree.purchaseDate) lines << QStringLiteral("- 入购时间: ") + isoDate(*tree.purchaseDate);
    if (tree.graftingInfo && !tree.graftingInfo->isEmpty()) lines << QStringLiteral("- 嫁接: ") + *tree.graftingInfo;

    lines << QStringLiteral("## 已选配方");
    if (snapshot.isEmpty()) lines << QStringLiteral("(用户未选任何配方)");
    if (const auto &soil = snapshot.soil) {
        lines << QStringLiteral("### 配土 (soil): ") + soil->meta.title;
        // The ratio is a fraction printed as a whole percentage. Rounding matters: 0.29 * 100 is
        // slightly below 29 in floating point, and a plain cast would print 28.
        for (const SoilComponent &c : soil->components)
            lines << QStringLiteral("  - ") + c.name + u' ' + QString::number(qRound64(c.ratio * 100)) + u'%';
        // Written only when both bounds are known: 6.0 and 6.5 give "pH 6.0-6.5".
        if (soil->phMin && soil->phMax) lines << QStringLiteral("  pH ") + decimal(*soil->phMin) + u'-' + decimal(*soil->phMax);
    }
    if (const auto &feeding = snapshot.feeding) {
        lines << QStringLiteral("### 肥水 (feeding): ") + feeding->meta.title;
        // A phase with NPK 15, 10, 30, an interval of 14 days and a dose of 2 reads "NPK 15-10-30
        // 每 14 天 剂量 2.0 g". Without an interval that part is dropped; without a dose a "?" stands
        // in its place.
        for (const FeedingPhase &p : feeding->phases)
            lines << QStringLiteral("  - ") + p.name + QStringLiteral(": NPK ") + numbers(p.npk).join(u'-') + u' ' +
                         (p.freqDays ? QStringLiteral("每 ") + QString::number(*p.freqDays) + QStringLiteral(" 天") : QString()) +
                         QStringLiteral(" 剂量 ") + (p.doseG ? decimal(*p.doseG) : QStringLiteral("?")) + QStringLiteral(" g");
    }
    if (const auto &pruning = snapshot.pruning) {
        lines << QStringLiteral("### 修剪 (pruning): ") + pruning->meta.title;
        for (const PruningSeason &s : pruning->seasons)
            lines << QStringLiteral("  - ") + s.name + QStringLiteral(": 月份 [") + numbers(s.months).join(u',') + QStringLiteral("] 强度 ") +
                         (s.intensity ? pruneIntensityName(*s.intensity) : QStringLiteral("未定"));
    }
    if (const auto &repot = snapshot.repot) {
        lines << QStringLiteral("### 换盆 (repot): ") + repot->meta.title;
        if (repot->cycleMonths) lines << QStringLiteral("  每 ") + QString::number(*repot->cycleMonths) + QStringLiteral(" 个月一次");
    }

    lines << QStringLiteral("## 最近护理记录 (最新 10 条)");
    if (logs.isEmpty()) lines << QStringLiteral("(无)");
    // Takes the first ten entries as given and does not sort, so the heading holds only if the
    // caller passes the logs newest first.
    for (const CareLogEntity &log : logs.mid(0, kPromptLogs))
        lines << QStringLiteral("- ") + isoDate(log.performedAt) + u' ' + careActionName(log.actionType) +
                     (log.notes ? QStringLiteral(": ") + *log.notes : QString());
    lines << QStringLiteral("## 请按 system 指令返回 JSON");
    return lines.join(u'\n') + u'\n';
}

// Bad input is handled at two levels. An answer without a "tasks" array gives an empty list, and
// an entry that is no object or has a blank title is skipped alone. A wrongly typed number or text
// field throws out of the loop, which discards the entries already parsed.
QList<TaskProposal> TaskProposalGenerator::parseProposals(const Json &answer, const QDateTime &now, const QString &treeId) {
    QList<TaskProposal> out;
    const auto tasks = answer.is_object() ? answer.find("tasks") : answer.end();
    if (!answer.is_object() || tasks == answer.end() || !tasks->is_array()) return out;
    // Offsets count from the start of the local day, so at 18:30 an offset of 0 is still due at
    // today's midnight.
    const QDateTime today(now.toLocalTime().date(), QTime(0, 0));
    for (const Json &task : *tasks) {
        if (!task.is_object()) continue;
        const QString title = titleText(task).trimmed();
        if (title.isEmpty()) continue;
        // A missing offset means today. Out-of-range values move to the nearest bound: -3 becomes
        // 0 and 400 becomes 365.
        const qint64 offset = std::clamp<qint64>(truncatedNumber(task, "due_date_offset_days").value_or(0), 0, kMaxOffsetDays);
        TaskProposal proposal;
        proposal.dueDate = today.addSecs(offset * 24 * 3600);
        proposal.sourceRecipeKind = tryRecipeKindFromDbValue(optionalString(task, "source_recipe_kind"));
        // The id is made here and not taken from the answer. sourceRecipeId stays unset, because
        // the parser does not see the selection; the controller fills it in.
        proposal.id = json_fields::newUuid();
        proposal.treeId = treeId;
        // The title was trimmed before this cut, so surrounding spaces do not use up the limit.
        proposal.title = title.left(kMaxTitleLength);
        if (const auto notes = optionalString(task, "notes")) proposal.notes = notes->trimmed();
        proposal.repeatEveryDays = truncatedNumber(task, "repeat_every_days");
        proposal.selected = true;
        out << proposal;
    }
    return out;
}

// The arguments are taken by value because the coroutine suspends while waiting for the model; its
// own copies stay valid whatever happens to the caller's.
QCoro::Task<QList<TaskProposal>> TaskProposalGenerator::generate(QList<CareLogEntity> logs, SelectedRecipesSnapshot snapshot,
                                                                 TreeEntity tree) const {
    std::optional<AiModel> model;
    // Without a model source the optional stays empty and ends in the same error as an
    // unconfigured model.
    if (_model) model = co_await _model();
    if (!model || !model->isUsable()) throw StateError(QStringLiteral("请先在设置中配置辅助模型"));
    // Read once for both the prompt and the parsing. If midnight passes while the model is
    // answering, an offset of 1 still counts from the date the model was told.
    const QDateTime now = QDateTime::currentDateTime();
    LlmJsonClient client(model->chat(), kTemperature, kMaxTokens);
    JsonCompletionOptions options;
    options.cost = _cost ? _cost() : nullptr;
    options.temperature = kTemperature;
    options.maxTokens = kMaxTokens;
    auto completing = client.completeJson(systemPrompt(), userPrompt(now, logs, snapshot, tree), options);
    const Json answer = co_await std::move(completing);
    co_return parseProposals(answer, now, tree.id);
}

// ---- controller ------------------------------------------------------------------------------

QCoro::Task<QList<TaskProposal>> TaskProposalController::generate(QString treeId) const {
    // The tree is looked up first, so an unknown id fails before recipes and logs are read or the
    // model is asked.
    auto listing = _in.trees();
    const QList<TreeEntity> trees = co_await std::move(listing);
    const auto tree = std::find_if(trees.begin(), trees.end(), [&](const TreeEntity &t) { return t.id == treeId; });
    if (tree == trees.end()) throw StateError(QStringLiteral("tree ") + treeId + QStringLiteral(" not found"));
    const TreeEntity found = *tree;
    auto reading = _in.selectedRecipes(treeId);
    const SelectedRecipesSnapshot snapshot = co_await std::move(reading);
    auto logging = _in.careLogs(treeId);
    const QList<CareLogEntity> logs = co_await std::move(logging);
    auto asking = _in.generator->generate(logs, snapshot, found);
    QList<TaskProposal> proposals = co_await std::move(asking);
    // Uses the same snapshot that went into the prompt, so an id names the recipe the model saw
    // even if the selection has changed meanwhile.
    for (TaskProposal &proposal : proposals)
        proposal.sourceRecipeId = proposal.sourceRecipeKind ? selectedRecipeId(snapshot, *proposal.sourceRecipeKind) : std::nullopt;
    co_return proposals;
}

QCoro::Task<CommitResult> TaskProposalController::commit(QList<TaskProposal> proposals, std::shared_ptr<CommitProgress> progress) const {
    QList<TaskProposal> kept;
    for (const TaskProposal &proposal : proposals)
        if (proposal.selected) kept << proposal;
    // With nothing selected, no batch id is made, the progress stays untouched and tasksChanged is
    // not called.
    if (kept.isEmpty()) co_return CommitResult{};
    if (!progress) progress = std::make_shared<CommitProgress>();
    // Stored in the shared progress before writing starts, so a write that throws leaves the id
    // behind for the next attempt.
    if (progress->batchId.isEmpty()) progress->batchId = json_fields::newUuid();
    QList<TaskProposal> remaining;
    // If A, B and C were selected and the first attempt failed after A, the retry passes on only B
    // and C, under the same batch id.
    for (const TaskProposal &proposal : kept)
        if (!progress->writtenProposalIds.contains(proposal.id)) remaining << proposal;
    auto writing = _in.schedule->commitTaskProposals(progress->batchId, remaining,
                                                     [progress](const TaskProposal &proposal, const ManualCareTask &task) {
                                                         // Records each task as the schedule reports it, not
                                                         // after the whole batch, which is what makes a
                                                         // part-way failure resumable. The lambda holds its
                                                         // own shared pointer to the progress.
                                                         progress->writtenProposalIds.insert(proposal.id);
                                                         progress->tasks << task;
                                                     });
    co_await std::move(writing);
    // Reached only when the write has finished; an exception goes straight to the caller, with the
    // progress keeping what was written.
    if (_in.tasksChanged) _in.tasksChanged();
    co_return CommitResult{progress->batchId, progress->tasks};
}

// Expects the batchId of a CommitResult. Listeners are told only after the archiving has
// completed.
QCoro::Task<void> TaskProposalController::undoBatch(QString batchId) const {
    auto archiving = _in.schedule->archiveTaskBatch(batchId);
    co_await std::move(archiving);
    if (_in.tasksChanged) _in.tasksChanged();
}

}  // namespace tl::orchard
