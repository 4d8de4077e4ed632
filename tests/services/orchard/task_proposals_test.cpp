// Task proposals: the auxiliary model's answer (from the scripted model server) read with its
// clamped offsets, cut titles and exact recipe kinds; the prompt built from the tree, its recipes
// and its diary; a committed batch in the local rows and its undo; and a commit that failed
// part-way continued under the same batch.
#include <gtest/gtest.h>

#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/task_proposals.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/scripted_custom_model.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Joins the proposal controller to a scripted model server on one side and local database rows on
// the other, so a test can queue an answer, generate, commit and inspect what was stored.
class TaskProposalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        model = tl::test::scriptedAuxiliaryModel(server.baseUrl());
        tree = local.tree(QStringLiteral("t-1"), QStringLiteral("s-ap"), QStringLiteral("富士"), QDateTime::currentDateTimeUtc().addYears(-2));
        local.putTrees({tree});
        SoilRecipe soil;
        soil.meta.id = QStringLiteral("r-soil");
        soil.meta.title = QStringLiteral("疏松配土");
        // The share 0.6 shows up in the prompt as 60%, and the pH bounds 6 and 6.5 as 6.0-6.5.
        soil.components = {{QStringLiteral("泥炭"), 0.6, std::nullopt, false}};
        soil.phMin = 6;
        soil.phMax = 6.5;
        snapshot.soil = soil;
    }
    // Every call builds a new controller, so nothing carries over between calls inside it. What
    // has to survive, such as stored tasks or the progress of a commit, lives in the schedule or
    // in an object the test holds.
    std::shared_ptr<TaskProposalController> controller() {
        // The model is fetched through a callback when it is needed, so a test may change the
        // fixture's model after SetUp and the next generation sees the change.
        auto generator = std::make_shared<TaskProposalGenerator>(
            [this]() -> QCoro::Task<std::optional<AiModel>> { co_return std::optional<AiModel>(model); }, nullptr);
        // The snapshot is returned as a copy: co_return of a member moves it out.
        return std::make_shared<TaskProposalController>(TaskProposalController::Inputs{
            [this] { return local.trees->getAllTrees(); },
            [this](QString) -> QCoro::Task<SelectedRecipesSnapshot> { co_return SelectedRecipesSnapshot(snapshot); },
            [](QString) -> QCoro::Task<QList<CareLogEntity>> { co_return QList<CareLogEntity>(); }, generator, schedule,
            [this] { ++tasksChanged; }});
    }
    // Queues one model turn that carries the whole JSON as a single text chunk. It has to be
    // called before the generation that consumes it.
    void answer(const Json &json) {
        ScriptedTurn turn;
        turn.textChunks = {fromStd(json.dump())};
        server.enqueue(turn);
    }
    // Joins the user messages of the latest request. At least one request must have reached the
    // server, since last() needs a non-empty list, and each content is expected to be a plain
    // string.
    QString userPrompt() const {
        QString text;
        for (const Json &m : server.requests().last().json.value("messages", Json::array()))
            if (m.value("role", std::string()) == "user") text += fromStd(m.value("content", std::string()));
        return text;
    }
    // Reads the raw rows, including archived ones that the schedule's own listing leaves out, so
    // tests can see the stored keys and not just the live tasks.
    QList<Json> storedTasks() {
        QList<Json> out;
        for (const LocalGenericRow &row : runTask(local.db->listGenericRows(QString::fromLatin1(kManualTasksTable), local.userId)))
            out << *parseJson(row.entityJson);
        return out;
    }
    // The due date is local midnight, days from today. The selected flag keeps its default, and
    // the commit tests count on that being true.
    TaskProposal proposal(const QString &id, const QString &title, int days) {
        TaskProposal p;
        p.id = id;
        p.treeId = tree.id;
        p.title = title;
        p.dueDate = QDateTime(QDate::currentDate().addDays(days), QTime(0, 0));
        return p;
    }

    ScriptedModelServer server;
    AiModel model;
    OrchardLocalFixture local;
    TreeEntity tree;
    SelectedRecipesSnapshot snapshot;
    // The initializer takes a raw pointer from local.db, so this member must stay declared after
    // local: it is then built later and destroyed earlier.
    std::shared_ptr<CareScheduleRepository> schedule =
        std::make_shared<CareScheduleRepository>(local.db.get(), nullptr, [this] { return std::optional<QString>(local.userId); });
    // Counts the controller's change callback, which lets a test tell one notice per commit from
    // one per task.
    int tasksChanged = 0;
};

TEST_F(TaskProposalsTest, AnAnswerIsReadWithClampedOffsetsCutTitlesAndExactKinds) {
    const QString longTitle = QString(45, QChar(u'剪'));
    // Six entries go in and four come out: the blank title and the bare string are dropped.
    // Offsets are clamped and cut, so -3 gives today, 400 gives 365 days and 2.9 gives 2; a repeat
    // of 10.7 becomes 10. "Soil" with a capital is no kind, and the number 42 is taken as the
    // title "42".
    answer({{"tasks",
             {{{"title", "浇透水"}, {"due_date_offset_days", -3}, {"source_recipe_kind", "soil"}, {"notes", "  清晨浇  "}},
              {{"title", "换盆"}, {"due_date_offset_days", 400}, {"source_recipe_kind", "Soil"}, {"repeat_every_days", 10.7}},
              {{"title", longTitle}, {"due_date_offset_days", 2.9}, {"source_recipe_kind", "feeding"}, {"notes", "   "}},
              {{"title", "   "}, {"due_date_offset_days", 1}},
              {{"title", 42}},
              "not an object"}}});
    const QList<TaskProposal> proposals = runTask(controller()->generate(tree.id));

    const QDate today = QDate::currentDate();
    // Notes have three outcomes: an absent key stays none, text is trimmed, and blanks alone give
    // an empty string rather than none.
    const struct { QString title; QDate due; std::optional<RecipeKind> kind; std::optional<QString> recipeId; std::optional<QString> notes;
                   std::optional<qint64> repeat; } expected[] = {
        {"浇透水", today, RecipeKind::soil, "r-soil", "清晨浇", std::nullopt},
        {"换盆", today.addDays(365), std::nullopt, std::nullopt, std::nullopt, 10},
        // A feeding task without a selected feeding recipe names no recipe.
        {longTitle.left(40), today.addDays(2), RecipeKind::feeding, std::nullopt, "", std::nullopt},
        {"42", today, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // The loop indexes expected by the proposals' positions, so a differing count must stop the
    // test here.
    ASSERT_EQ(proposals.size(), qsizetype(std::size(expected)));
    for (int i = 0; i < proposals.size(); ++i) {
        SCOPED_TRACE(i);
        const TaskProposal &p = proposals[i];
        EXPECT_EQ(p.title, expected[i].title);
        EXPECT_EQ(p.dueDate, QDateTime(expected[i].due, QTime(0, 0)));
        EXPECT_EQ(p.sourceRecipeKind, expected[i].kind);
        EXPECT_EQ(p.sourceRecipeId, expected[i].recipeId);
        EXPECT_EQ(p.notes, expected[i].notes);
        EXPECT_EQ(p.repeatEveryDays, expected[i].repeat);
        EXPECT_EQ(p.treeId, tree.id);
        EXPECT_TRUE(p.selected);
        // 36 characters is the length of a UUID with hyphens and without braces.
        EXPECT_EQ(p.id.size(), 36);
    }

    const Json body = server.requests().last().json;
    EXPECT_DOUBLE_EQ(body.value("temperature", 0.0), 0.4);
    // The limit may be sent under either key, so the second is looked up as the default of the
    // first; with neither present the comparison meets null and fails.
    EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", Json())), 1600);
    const QString prompt = userPrompt();
    // The model is told to plan for 30 days, which is narrower than the 365 days that the reader
    // lets through.
    EXPECT_TRUE(prompt.startsWith("## 当前日期\n" + today.toString(Qt::ISODate) + "\n## 规划窗口\n30 天\n## 植物信息\n- 种 species_id: s-ap\n- 栽培品种: 富士\n- 种植方式: pot\n"));
    EXPECT_TRUE(prompt.contains("## 已选配方\n### 配土 (soil): 疏松配土\n  - 泥炭 60%\n  pH 6.0-6.5\n## 最近护理记录 (最新 10 条)\n(无)\n## 请按 system 指令返回 JSON\n"))
        << prompt.toStdString();
}

TEST_F(TaskProposalsTest, AnswersWithoutUsableTasksGiveNothingAndAWrongTypeFailsTheReading) {
    const QDateTime now = QDateTime::currentDateTime();
    // The inner braces build an object, not a list, because the JSON library turns pairs that
    // start with a string into an object. Tasks that are not an array count as none.
    EXPECT_TRUE(TaskProposalGenerator::parseProposals({{"tasks", {{"title", "x"}}}}, now, "t").isEmpty());
    EXPECT_TRUE(TaskProposalGenerator::parseProposals({{"plan", Json::array()}}, now, "t").isEmpty());
    for (const Json &bad : {Json{{"title", "x"}, {"due_date_offset_days", "3"}}, Json{{"title", "x"}, {"notes", 5}},
                            Json{{"title", "x"}, {"source_recipe_kind", 1}}, Json{{"title", "x"}, {"repeat_every_days", "7"}}}) {
        SCOPED_TRACE(bad.dump());
        // A valid task comes first to show that one wrongly typed field rejects the whole answer
        // instead of just its own entry. Strings are not converted to numbers here, unlike the
        // numeric title, which is accepted.
        const Json answer{{"tasks", {{{"title", "fine"}}, bad}}};
        EXPECT_THROW(TaskProposalGenerator::parseProposals(answer, now, "t"), ArgumentError);
    }
    // The prompt of a tree without recipes or logs, and the ten newest of fifteen logs.
    QList<CareLogEntity> logs;
    // Log i lies i days back, so the ten newest are 0 to 9. The newest one alone has a different
    // action and a note, which makes its line easy to find in the prompt.
    for (int i = 0; i < 15; ++i) {
        CareLogEntity log;
        log.actionType = i == 0 ? CareActionType::pestTreatment : CareActionType::water;
        log.performedAt = now.addDays(-i);
        if (i == 0) log.notes = QStringLiteral("喷药");
        logs << log;
    }
    const QString prompt = TaskProposalGenerator::userPrompt(now, logs, {}, tree);
    EXPECT_TRUE(prompt.contains("## 已选配方\n(用户未选任何配方)\n"));
    EXPECT_TRUE(prompt.contains("\n- " + now.date().toString(Qt::ISODate) + " pestTreatment: 喷药\n"));
    // The pattern matches a dash at the start of a line, so indented recipe components would not
    // be counted.
    EXPECT_EQ(prompt.count("\n- "), 10 + 5);  // ten logs and the five lines about the tree
    EXPECT_TRUE(TaskProposalGenerator::systemPrompt().endsWith("类任务即可。\n"));
    // The last line and the number of line breaks pin the shape of the fixed prompt without
    // repeating its text.
    EXPECT_EQ(TaskProposalGenerator::systemPrompt().count(u'\n'), 18);
}

TEST_F(TaskProposalsTest, GeneratingForAnUnknownTreeOrWithoutAModelFails) {
    try {
        runTask(controller()->generate(QStringLiteral("t-gone")));
        // Reached only if nothing was thrown. The try block is used in place of EXPECT_THROW
        // because the message itself is checked.
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "tree t-gone not found");
    }
    // The model is still handed to the generator, but without a key for its chat part it counts as
    // not configured.
    model.children[QStringLiteral("chat")].apiKey.clear();
    try {
        runTask(controller()->generate(tree.id));
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "请先在设置中配置辅助模型");
    }
}

TEST_F(TaskProposalsTest, ACommittedBatchIsWrittenAndUndoArchivesExactlyIt) {
    // This task belongs to the same tree but to no batch, so it shows whether undoing goes by the
    // batch or by the tree.
    const ManualCareTask own = runTask(schedule->createManualTask(QDateTime::currentDateTime(), {}, {}, QStringLiteral("自己的"), tree.id));
    QList<TaskProposal> proposals{proposal("p1", "施肥", 1), proposal("p2", "修剪", 3), proposal("p3", "观察", 5), proposal("p4", "不要", 6)};
    proposals[0].sourceRecipeKind = RecipeKind::soil;
    proposals[0].sourceRecipeId = QStringLiteral("r-soil");
    proposals[1].repeatEveryDays = 7;
    proposals[1].notes = QStringLiteral("剪枝");
    proposals[3].selected = false;

    // Nothing selected writes nothing.
    QList<TaskProposal> none = proposals;
    for (TaskProposal &p : none) p.selected = false;
    // An empty batch id is how the caller learns that nothing was written, and the change callback
    // stays silent.
    EXPECT_TRUE(runTask(controller()->commit(none)).batchId.isEmpty());
    EXPECT_EQ(tasksChanged, 0);

    const CommitResult result = runTask(controller()->commit(proposals));
    // Four proposals go in, but p4 is deselected, so three tasks are written under one shared
    // batch id.
    ASSERT_EQ(result.tasks.size(), 3);
    EXPECT_EQ(result.batchId.size(), 36);
    EXPECT_EQ(result.tasks[0].title, "施肥");
    EXPECT_EQ(result.tasks[0].source, ManualTaskSource::aiGenerated);
    EXPECT_EQ(result.tasks[0].aiBatchId, result.batchId);
    EXPECT_EQ(tasksChanged, 1);

    // Stays null if no such row is found, and value() on null throws, so a missing row cannot pass
    // unnoticed.
    Json first;
    for (const Json &row : storedTasks())
        if (row.value("title", std::string()) == "施肥") first = row;
    // The stored due date is a plain date without a time, although the proposal held local
    // midnight.
    EXPECT_EQ(first.value("due_date", std::string()), QDate::currentDate().addDays(1).toString(Qt::ISODate).toStdString());
    EXPECT_EQ(first.value("source", std::string()), "ai_generated");
    EXPECT_EQ(first.value("source_recipe_kind", std::string()), "soil");
    EXPECT_EQ(first.value("source_recipe_id", std::string()), "r-soil");
    // Fields the proposal left unset are absent from the row instead of being stored as null.
    EXPECT_FALSE(first.contains("notes"));
    EXPECT_FALSE(first.contains("repeat_every_days"));
    EXPECT_FALSE(first.contains("archived_at"));
    EXPECT_EQ(first["created_at"], first["updated_at"]);

    // A fresh controller undoes the batch, so the id alone has to be enough to find its tasks.
    runTask(controller()->undoBatch(result.batchId));
    const QList<ManualCareTask> live = runTask(schedule->manualTasksForTree(std::nullopt));
    ASSERT_EQ(live.size(), 1);
    EXPECT_EQ(live[0].id, own.id);
    int archived = 0;
    for (const Json &row : storedTasks())
        if (row.contains("archived_at")) ++archived;
    // Undoing keeps the rows and marks them with archived_at, so all four tasks remain stored and
    // three of them are archived.
    EXPECT_EQ(archived, 3);
}

TEST_F(TaskProposalsTest, CommittingAgainAfterAPartlyFailedCommitContinuesTheSameBatch) {
    QList<TaskProposal> proposals{proposal("p1", "施肥", 1), proposal("p2", "修剪", 2), proposal("p3", "观察", 3)};
    // A due date that cannot be written stops the batch at the second proposal.
    proposals[1].dueDate = QDateTime();
    // The caller owns the progress, so the batch id and the tasks already written outlive the
    // exception.
    auto progress = std::make_shared<CommitProgress>();
    EXPECT_ANY_THROW(runTask(controller()->commit(proposals, progress)));
    // "施肥" was written before the second proposal failed, and it is neither rolled back nor
    // forgotten.
    ASSERT_EQ(progress->tasks.size(), 1);
    const QString batch = progress->batchId;

    proposals[1].dueDate = QDateTime(QDate::currentDate().addDays(2), QTime(0, 0));
    // Passing the same progress makes a new controller go on with the old batch id; the result
    // lists the tasks of both attempts in proposal order.
    const CommitResult result = runTask(controller()->commit(proposals, progress));
    EXPECT_EQ(result.batchId, batch);
    QStringList titles;
    for (const ManualCareTask &task : result.tasks) titles << task.title;
    EXPECT_EQ(titles, (QStringList{"施肥", "修剪", "观察"}));
    // "施肥" was written once only.
    int fertilise = 0;
    // Each comparison adds 0 or 1, so the sum is the number of live tasks with that title.
    for (const ManualCareTask &task : runTask(schedule->manualTasksForTree(std::nullopt))) fertilise += task.title == u"施肥";
    EXPECT_EQ(fertilise, 1);
}

}  // namespace

}  // namespace TL_UNITY_ID
