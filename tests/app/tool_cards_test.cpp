// The transcript's tool and terminal cards through the real QML: which card a tool call gets,
// what the resolver hands the cards, and (on a virtual X display) a screenshot of a scene with a
// Bash card with coloured output, an edit card with its diff, a read card and a search card.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <functional>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_shell.h"
#include "app/engine_contexts.h"
#include "app/chat/tool_card_views.h"
#include "app/shell_services.h"
#include "support/xvfb_session.h"
#include "support/coro_test.h"
#include "support/fake_tool.h"
#include "support/peer_required.h"
#include "tool_registry.h"
#include "tools/bash_tool.h"
#include "tools/file_edit_tool.h"
#include "tools/file_read_tool.h"
#include "tools/grep_tool.h"
#include "utils/file_tools_sandbox.h"
#include "support/signed_in_auth.h"
#include "support/unity_id.h"

// Checks the tool cards by handing them JSON shaped like a tool call and its result, then reading
// properties of the items that come out. SetUp ties a tool registry, the app shell and a QML
// engine together; create() compiles a snippet against that engine, and chosenCard() digs the
// loaded card out of a row. Some tests skip the drawing and call ToolCardViews::resolve directly.
// The default registry and the app data root are process-wide, so TearDown puts both back before
// the next test. The screenshot takes two processes: the last test starts this same binary on a
// virtual display, and the child draws two scenes and saves them.
extern void qml_register_types_Tolvane();

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spin;
using tl::test::spinUntil;

namespace {


// Converts by way of JSON text, which turns nested objects and arrays into the QVariantMap and
// QVariantList values that QML properties take. Only a top-level object survives the final
// toMap(): an array or a bare value would come out as an empty map, so lists such as a patch have
// to sit inside an object.
QVariantMap toVariant(const Json &j) { return QJsonDocument::fromJson(QByteArray::fromStdString(j.dump())).toVariant().toMap(); }

/// A QML engine with the Tolvane module and the shell's theme behind it.
struct CardsFixture : ::testing::Test {
    // Serves both as the app data root and as the folder the Bash tool is given. It is declared
    // first, so the folder is removed only after the other members are gone.
    QTemporaryDir root;
    test::SignedInAuth auth;
    DefaultUserSettingsSource settings;
    // The shell keeps company with the addresses of auth and settings, which are declared above it
    // and so outlive it. The engine is declared below it, so even plain member destruction takes
    // the engine down before the shell whose context it was given.
    std::unique_ptr<AppShell> shell;
    std::unique_ptr<QQmlEngine> engine;
    // One registry object is shared by SetUp and the test bodies. A test can register a further
    // tool in it and have the cards resolve with that tool, without setting a new default.
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();

    void SetUp() override {
        // Comes before the shell and the tools are built, so that whatever they look up under the
        // app data root while being constructed already falls in the temporary folder.
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        // SetUp runs for every test but QML type registration lasts for the whole process, so the
        // static flag lets only the first test do it.
        static bool registered = false;
        if (!registered) {
            qml_register_types_Tolvane();
            registered = true;
        }
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);  // the theme's source
        engine = std::make_unique<QQmlEngine>();
        // The snippets' "import Tolvane" is looked up in the compiled-in resources under this
        // path, so no QML files have to be installed on disk.
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Has to precede the first create(): a card's bindings read the theme as soon as the card
        // is built.
        provideEngineContext(engine.get(), shell->context());  // the theme
        const auto user = [] { return QStringLiteral("u1"); };
        const ToolPathResolver resolver(QStringLiteral("u1"), std::nullopt, true, nullptr);
        registry->registerTool(std::make_shared<BashTool>([this] { return std::optional<QString>(root.path()); }, user));
        // The read state is a null pointer here and for the edit tool, and the search tool gets a
        // null first argument. That is enough because the tests use these tools to describe calls
        // and results, and do not run them.
        registry->registerTool(std::make_shared<FileReadTool>([] { return ReadFileStatePtr(); }, user, ConditionalSkillActivator(), resolver));
        FileWriteSeams seams;
        seams.resolver = resolver;
        registry->registerTool(std::make_shared<FileEditTool>([] { return ReadFileStatePtr(); }, user, seams));
        registry->registerTool(std::make_shared<GrepTool>(nullptr, resolver, user));
        registry->registerTool(std::make_shared<test::FakeTool>(QStringLiteral("Quiet")));  // renders no header
        // Hands out the fixture's own registry, reached through the captured this. The function is
        // therefore valid only as long as the fixture, which is why TearDown replaces it.
        ToolCardViews::setDefaultRegistry([this] { return registry; });
    }
    // Order matters. The registry function goes first because it points into this fixture, the
    // engine goes before the shell that supplies its context, and the app data root is reset last,
    // when the shell can no longer use it.
    void TearDown() override {
        ToolCardViews::setDefaultRegistry({});
        engine.reset();
        shell.reset();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    std::unique_ptr<QObject> create(const QByteArray &qml) {
        QQmlComponent component(engine.get());
        component.setData("import QtQuick\nimport Tolvane\n" + qml, QUrl(QStringLiteral("qrc:/test/Scene.qml")));
        std::unique_ptr<QObject> object(component.create());
        EXPECT_TRUE(object) << component.errorString().toStdString();
        return object;
    }
    /// The card a ToolCardRow chose, or null.
    static QQuickItem *chosenCard(QObject *row) {
        // The row holds its card in a child that exposes it as "item", as a Loader does. The first
        // child with such a property decides: if nothing is loaded in it the value is a null
        // pointer, which is how a test sees that the row shows no card. The row itself must not be
        // null.
        for (QQuickItem *child : qobject_cast<QQuickItem *>(row)->childItems())
            if (child->property("item").isValid()) return child->property("item").value<QQuickItem *>();
        return nullptr;
    }
};

}  // namespace

TEST_F(CardsFixture, ToolCardRowPicksTheCardByTool) {
    // The second entry pins down that the mcp__ prefix decides, even though the name ends in that
    // of a built-in tool. Write, Glob and TaskList have no tool registered by SetUp, so their
    // cards have to follow from the name alone, and TaskList ends at the generic card. The entries
    // without a result show that a card is chosen before one exists.
    const struct { const char *name; bool running; bool withResult; const char *card; } cases[] = {
        {"Bash", true, false, "BashToolCard"},
        {"mcp__x__Bash", false, true, "McpToolCard"},
        {"Write", false, true, "WriteEditToolCard"},
        {"Edit", true, false, "WriteEditToolCard"},
        {"Read", false, true, "ReadToolCard"},
        {"Grep", false, true, "SearchToolCard"},
        {"Glob", false, false, "SearchToolCard"},
        {"TaskList", false, true, "GenericToolCard"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto row = create("ToolCardRow { width: 600 }");
        ASSERT_TRUE(row);
        // The arguments carry both a path and a command, so one block serves every entry of the
        // table.
        row->setProperty("block", toVariant(Json{{"tool_call_id", "t1"}, {"tool_name", c.name},
                                                 {"arguments", {{"file_path", "/tmp/a.txt"}, {"command", "ls"}}},
                                                 {"is_running", c.running}}));
        if (c.withResult) row->setProperty("toolResult", toVariant(Json{{"content", "done"}}));
        QQuickItem *card = chosenCard(row.get());
        ASSERT_TRUE(card);
        // Compares only the start of the class name because QML appends a generated suffix to a
        // type written in QML, as in BashToolCard_QMLTYPE_12, and the number depends on what was
        // loaded before.
        EXPECT_TRUE(QString::fromLatin1(card->metaObject()->className()).startsWith(c.card)) << card->metaObject()->className();
    }
}

TEST_F(CardsFixture, AnEditRefusedBecauseTheFileWasNotReadReadsAsFailedWhileFolded) {
    auto row = create("ToolCardRow { width: 600 }");
    ASSERT_TRUE(row);
    row->setProperty("block", toVariant(Json{{"tool_call_id", "e1"}, {"tool_name", "Edit"},
                                             {"arguments", {{"file_path", "/tmp/notes.txt"}, {"old_string", "a"}, {"new_string", "b"}}}}));
    // The error object is dumped to a string first, so the content is text that happens to hold
    // JSON. There is no tool_use_result beside it, which means the card can learn of the failure
    // only by reading that text.
    row->setProperty("toolResult", toVariant(Json{{"content", Json{{"ok", false}, {"error", "ValidationError"},
                                                                   {"message", "File has not been read yet. Read it first before writing to it."}}
                                                                  .dump()}}));
    QQuickItem *card = chosenCard(row.get());
    ASSERT_TRUE(card);
    // The row was not made verbose, so the card starts folded. The failure must then show in the
    // header line, as the body is closed.
    EXPECT_FALSE(card->property("expanded").toBool());
    EXPECT_TRUE(card->property("isError").toBool());
    QStringList texts;
    // Walks the card's items level by level and collects the text of the visible ones. isVisible()
    // also takes hidden parents into account, so wording inside a folded part does not count as
    // shown.
    QList<QQuickItem *> items{card};
    while (!items.isEmpty()) {
        QQuickItem *item = items.takeFirst();
        if (item->isVisible() && item->property("text").isValid()) texts << item->property("text").toString();
        items << item->childItems();
    }
    const QString shown = texts.join(u'|');
    EXPECT_TRUE(shown.contains(QStringLiteral("· Failed"))) << shown.toStdString();
    // Neither wording for a completed write may appear: the file was not touched, so the header
    // must not claim that it was created or updated.
    EXPECT_FALSE(shown.contains(QStringLiteral("(Create)")) || shown.contains(QStringLiteral("(Update)"))) << shown.toStdString();
}

TEST_F(CardsFixture, APlansMarkdownRendersAsProseWithoutItsPictures) {
    // A plan is the model's Markdown: it renders as the transcript's prose does, and a picture in
    // it (or its HTML) stays a link instead of being fetched when the card is drawn.
    auto lines = create("ToolResultLines { width: 600; lines: [{ kind: 'body', markdown: true, text: '# Plan\\n\\n"
                        "1. ![map](http://192.168.1.1/p.png) <img src=\\'http://192.168.1.1/q.png\\'> read the code' }] }");
    QQuickItem *prose = nullptr;
    // A std::function rather than auto, because the lambda has to call itself by name to go down
    // the item tree.
    const std::function<void(QQuickItem *)> look = [&](QQuickItem *item) {
        if (item->objectName() == QLatin1String("markdownText")) prose = item;
        for (QQuickItem *child : item->childItems()) look(child);
    };
    // The Markdown item need not exist as soon as create() returns, so the whole tree is searched
    // again on each turn until it turns up.
    ASSERT_TRUE(spinUntil([&] {
        look(qobject_cast<QQuickItem *>(lines.get()));
        return prose != nullptr;
    }));
    // The item's text is the HTML made from the Markdown, so the checks below look at markup: the
    // picture's address may stay as a link target, but no img element may be left, either from the
    // Markdown picture or from the raw HTML one.
    const QString html = prose->property("text").toString();
    EXPECT_TRUE(html.contains("read the code")) << html.toStdString();
    EXPECT_TRUE(html.contains("http://192.168.1.1/p.png")) << "the picture stays a link";
    EXPECT_FALSE(html.contains("<img")) << html.toStdString();
}

TEST_F(CardsFixture, CallsWithoutAHeaderShowOnlyTheirFinishedResult) {
    auto row = create("ToolCardRow { width: 600 }");
    // The call is still marked as running although a result is set below. The running state must
    // win, so no card is expected until the flag drops.
    const Json block{{"tool_call_id", "t2"}, {"tool_name", "Quiet"}, {"arguments", Json::object()}, {"is_running", true}};
    row->setProperty("block", toVariant(block));
    row->setProperty("toolResult", toVariant(Json{{"content", "x"}}));
    EXPECT_EQ(chosenCard(row.get()), nullptr);
    Json finished = block;
    finished["is_running"] = false;
    // The row holds a converted copy of the block, so changing the Json alone would not reach it.
    // The whole map is set again to make the bindings run.
    row->setProperty("block", toVariant(finished));
    QQuickItem *card = chosenCard(row.get());
    ASSERT_TRUE(card);
    EXPECT_TRUE(QString::fromLatin1(card->metaObject()->className()).startsWith("ToolCardResultRow"));
}

TEST_F(CardsFixture, ARunningCallShowsItsToolsProgressLineUntilItsResult) {
    auto row = create("ToolCardRow { width: 600 }");
    ASSERT_TRUE(row);
    // Looks the card and its line up afresh on each call, because setting a new block may replace
    // the card and leave an older pointer dangling. A line that exists but is hidden counts as no
    // line.
    const auto progressLine = [&]() -> QQuickItem * {
        QQuickItem *card = chosenCard(row.get());
        QQuickItem *line = card ? card->findChild<QQuickItem *>(QStringLiteral("toolProgressLine")) : nullptr;
        return line && line->isVisible() ? line : nullptr;
    };
    Json block{{"tool_call_id", "g1"}, {"tool_name", "Grep"}, {"arguments", {{"pattern", "needle"}}}, {"is_running", true}};
    row->setProperty("block", toVariant(block));
    ASSERT_TRUE(progressLine());
    // The wording is made from the call's arguments: the pattern "needle" gives "Searching for
    // needle…".
    EXPECT_EQ(progressLine()->property("text").toString(), "Searching for needle…");
    block["is_running"] = false;
    row->setProperty("block", toVariant(block));
    row->setProperty("toolResult", toVariant(Json{{"content", "No matches found"}}));
    EXPECT_EQ(progressLine(), nullptr);
    // A tool that describes no activity shows no line while it runs.
    row->setProperty("block", toVariant(Json{{"tool_call_id", "b1"}, {"tool_name", "TaskList"}, {"arguments", Json::object()},
                                             {"is_running", true}}));
    EXPECT_EQ(progressLine(), nullptr);
}

TEST_F(CardsFixture, ResolverHandsTheCardsPlainMaps) {
    ToolCardViews views{nullptr};
    const Json patch = Json::array({{{"oldStart", 3}, {"oldLines", 2}, {"newStart", 3}, {"newLines", 2},
                                     {"lines", {" keep", "-old", "+new"}}}});
    const Json data{{"filePath", "/w/a.txt"}, {"oldString", "old"}, {"newString", "new"}, {"structuredPatch", patch}};
    const QVariantMap out = views.resolve(toVariant(Json{{"tool_call_id", "e"}, {"tool_name", "Edit"},
                                                         {"arguments", {{"file_path", "/w/a.txt"}}}}),
                                          toVariant(Json{{"content", "ok"}, {"tool_use_result", {{"ok", true}, {"data", data}}}}), false);
    const QVariantMap result = out.value("result").toMap();
    // Only marked lines count, so the three patch lines give one added and one removed, and "
    // keep" goes into neither.
    EXPECT_EQ(result.value("addedLines").toInt(), 1);
    EXPECT_EQ(result.value("removedLines").toInt(), 1);
    const QVariantList lines = result.value("diffLines").toList();
    ASSERT_EQ(lines.size(), 3);
    // The gutter is the line number right-aligned in four columns plus one space, so 3 becomes
    // three spaces, "3" and a space. The marker is gone from the text and lives on as the kind, as
    // the next two checks show.
    EXPECT_EQ(lines[0].toMap().value("gutter").toString(), "   3 ");
    EXPECT_EQ(lines[1].toMap().value("kind").toString(), "deletion");
    EXPECT_EQ(lines[2].toMap().value("text").toString(), "new");
    EXPECT_EQ(out.value("header").toMap().value("subtitle").toString().isEmpty(), false);

    // A denied call: the rejected form with no counts.
    const QVariantMap denied = views.resolve(toVariant(Json{{"tool_name", "Unknown"}, {"arguments", Json::object()}}),
                                             toVariant(Json{{"content", R"({"ok":false,"error":"PermissionDenied"})"}}), false)
                                   .value("result").toMap();
    // The tool "Unknown" is not in the registry, yet the denial is still recognised from the error
    // name in the content.
    EXPECT_TRUE(denied.value("isRejected").toBool());
    // The count is null and not 0, so a card can tell a call that changed nothing from one that
    // has no counts to show.
    EXPECT_TRUE(denied.value("removedLines").isNull());
    EXPECT_EQ(denied.value("summary").toString(), "Interrupted · What should the app do instead?");
    // No result message yet.
    EXPECT_TRUE(views.resolve(toVariant(Json{{"tool_name", "Bash"}}), QVariant(), false).value("result").isNull());
}

// The open conversation's tools are composed when its first card is drawn, once, and anew for the
// next conversation: a conversation that draws no card (a new one, at start) composes none.
TEST_F(CardsFixture, TheOpenConversationsToolsAreComposedWhenACardFirstNeedsThem) {
    int composed = 0;
    const auto countingCompose = [&] {
        ++composed;
        return std::shared_ptr<const ToolRegistry>(registry);
    };
    // Replaces the function set by SetUp. Setting it must not call it, which the zero below
    // confirms.
    ToolCardViews::setDefaultRegistry(countingCompose);
    EXPECT_EQ(composed, 0);
    ToolCardViews views{nullptr};
    const QVariantMap bash = toVariant(Json{{"tool_name", "Bash"}, {"arguments", {{"command", "ls"}}}});
    // Its subtitle, the command, comes from the Bash tool: without the tools a card shows a bare name.
    EXPECT_TRUE(views.resolve(bash, QVariant(), false).value("header").toMap().value("subtitle").toString().contains("ls"));
    // The same call again must reuse the tools already composed, so the counter stays at 1.
    views.resolve(bash, QVariant(), false);
    EXPECT_EQ(composed, 1);
    // Setting the function again, even the same one, discards the composed tools. That stands for
    // opening the next conversation, and the following resolve composes a second time although the
    // views object is the old one.
    ToolCardViews::setDefaultRegistry(countingCompose);
    views.resolve(bash, QVariant(), false);
    EXPECT_EQ(composed, 2);
}

TEST_F(CardsFixture, TerminalMessagesAndNotesForTheModel) {
    auto note = create("BashTerminalMessage { width: 600; content: '<local-command-caveat>for the model</local-command-caveat>' }");
    // A note meant for the model must take up no room at all in the transcript, hence a height of
    // exactly zero.
    EXPECT_EQ(qobject_cast<QQuickItem *>(note.get())->implicitHeight(), 0);
    auto command = create("BashTerminalMessage { width: 600; content: '<bash-input>ls</bash-input>';"
                          " pairedOutput: '<bash-stdout>a\\nb</bash-stdout>'; cwd: '/tmp' }");
    EXPECT_GT(qobject_cast<QQuickItem *>(command.get())->implicitHeight(), 40);
    const QVariantMap parsed = command->property("parsed").toMap();
    EXPECT_EQ(parsed.value("command").toString(), "ls");
    // Two lines of stdout still make one segment: the output is not split at its line breaks.
    EXPECT_EQ(parsed.value("segments").toList().size(), 1);
}

TEST_F(CardsFixture, MonospacedTextKeepsItsColumnsWhereTheFirstChoiceIsMissing) {
    // Terminal output and the values of task details line up in columns only in a monospaced
    // face: a run of narrow letters is as wide as one of wide letters. Where the theme's first
    // choice is not installed, the proportional fallback made them differ by half.
    const struct {
        const char *what;
        const char *qml;
    } cases[] = {
        {"terminal output", "TerminalText { rawText: '%1' }"},
        {"a task detail's monospaced value", "TaskDetailLine { label: 'pid'; mono: true; value: '%1' }"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Measures the implicit width, the room the text asks for, with no layout to stretch or
        // cut it. If the item cannot be built the result is -1, which the checks below reject.
        const auto widthOf = [&](const char *text) {
            auto item = create(QString::fromLatin1(c.qml).arg(QLatin1String(text)).toUtf8());
            return item ? qobject_cast<QQuickItem *>(item.get())->implicitWidth() : -1.0;
        };
        const qreal narrow = widthOf("iiiiiiiiiiiiiiii"), wide = widthOf("WWWWWWWWWWWWWWWW");
        ASSERT_GT(narrow, 0);
        // Allows one pixel over sixteen letters for rounding. In the second case the label "pid"
        // is part of both widths and so cancels out.
        EXPECT_NEAR(narrow, wide, 1.0);
    }
}

TEST_F(CardsFixture, FoldStateIsTakenFromVerboseOnceAndThenOnlyFromTaps) {
    auto card = create("GenericToolCard { width: 600; verbose: true; block: ({ tool_name: 'TaskList' });"
                       " header: ({ title: 'checked' }); result: ({ summary: 'Listed', detail: 'a\\nb' }) }");
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->property("foldable").toBool());
    EXPECT_TRUE(card->property("expanded").toBool());
    // The card took its fold state from verbose when it was created. Clearing the property later
    // must not fold it, or a card the user is reading would close by itself.
    card->setProperty("verbose", false);
    EXPECT_TRUE(card->property("expanded").toBool());

    auto compact = create("GenericToolCard { width: 600; block: ({ tool_name: 'TaskList' });"
                          " header: ({ title: 'checked' }); result: ({ summary: 'Listed' }) }");
    EXPECT_FALSE(compact->property("expanded").toBool());
    EXPECT_FALSE(compact->property("foldable").toBool());  // no detail: no toggle
}

// In a narrow pane a long file name gives way with an ellipsis; what follows it (the outcome and
// the +/- counts of a write, the line range of a read) stays inside the card.
TEST_F(CardsFixture, ALongFileNameGivesWayToWhatFollowsIt) {
    // At 200 pixels this name cannot fit on its own, so the cards below are forced to shorten it.
    const QByteArray name = "a_rather_long_file_name_that_does_not_fit_the_pane.cpp";
    const struct { QByteArray qml; const char *link; const char *after; const char *afterText; } cases[] = {
        {"WriteEditToolCard { width: 200; label: '" + name + "'; block: ({ tool_name: 'Edit' });"
         " result: ({ addedLines: 12, removedLines: 3 }) }",
         "writeEditFileLink", "writeEditOutcome", "-3"},
        {"ReadToolCard { width: 200; label: '" + name + "'; block: ({ tool_name: 'Read', arguments: { offset: 10, limit: 20 } }) }",
         "readFileLink", "readSuffix", "L10-29"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        auto object = create(c.qml);
        ASSERT_TRUE(object);
        auto *card = qobject_cast<QQuickItem *>(object.get());
        auto *link = card->findChild<QQuickItem *>(QString::fromLatin1(c.link));
        auto *after = card->findChild<QQuickItem *>(QString::fromLatin1(c.after));
        ASSERT_TRUE(link && after);
        EXPECT_TRUE(link->property("truncated").toBool()) << "the name ends in an ellipsis";
        EXPECT_TRUE(after->property("text").toString().contains(QString::fromLatin1(c.afterText)));
        // Uses the implicit width, the space the text needs, instead of the width it was given. A
        // text squeezed into a narrower item would otherwise pass although its end is not visible.
        const QRectF shown = after->mapRectToItem(card, QRectF(0, 0, after->implicitWidth(), after->height()));
        EXPECT_GT(shown.left(), 0);
        EXPECT_LE(shown.right(), card->width()) << "what follows the name is not cut off";
    }
}

// A name that fits the card shows whole: the outcome and counts stand beside it when both fit,
// or beside a name cut to half the width, and under it in a card narrower still (the coding
// workspace's chat pane), never leaving the name a lone ellipsis.
TEST_F(CardsFixture, TheOutcomeOfAWriteStandsBesideOrUnderItsName) {
    const QByteArray longName = "a_rather_long_file_name_that_does_not_fit_the_pane.cpp";
    // Crosses a short and a long name with a wide and a narrow card. The short name stays whole at
    // both widths and only the position of the counts changes. The long one is cut at both, with
    // the counts beside it at 420 and under it at 200.
    const struct {
        QByteArray name;
        int width;
        bool truncated;
        bool beside;
    } cases[] = {
        {"main.cpp", 420, false, true},
        {"main.cpp", 200, false, false},
        {longName, 420, true, true},
        {longName, 200, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString() + " in " + std::to_string(c.width) + " px");
        auto object = create("WriteEditToolCard { width: " + QByteArray::number(c.width) + "; label: '/src/" + c.name +
                             "'; block: ({ tool_name: 'Edit' }); result: ({ addedLines: 1, removedLines: 1 }) }");
        ASSERT_TRUE(object);
        auto *card = qobject_cast<QQuickItem *>(object.get());
        auto *link = card->findChild<QQuickItem *>(QStringLiteral("writeEditFileLink"));
        auto *outcome = card->findChild<QQuickItem *>(QStringLiteral("writeEditOutcome"));
        ASSERT_TRUE(link && outcome);
        EXPECT_EQ(link->property("truncated").toBool(), c.truncated) << link->width() << " of " << link->implicitWidth();
        // Both rectangles are mapped into the card's coordinates, since the two items need not
        // share a parent and their own positions could not be compared.
        const QRectF name = link->mapRectToItem(card, QRectF(0, 0, link->width(), link->height()));
        const QRectF after = outcome->mapRectToItem(card, QRectF(0, 0, outcome->implicitWidth(), outcome->height()));
        EXPECT_LE(after.right(), card->width()) << "the counts are not cut off";
        if (c.beside) {
            EXPECT_DOUBLE_EQ(after.top(), name.top());
            // Half a pixel of slack absorbs fractional text widths and heights; the check below
            // uses the same margin.
            EXPECT_GE(after.left(), name.right() - 0.5);
        } else {
            EXPECT_GE(after.top(), name.bottom() - 0.5);
            // The card has to grow for the second line: its height covers the name and the counts
            // together, so the next card in a column does not overlap them.
            EXPECT_GE(card->implicitHeight(), name.height() + after.height());
        }
    }
}

namespace {
/// A write tool whose rejected result carries a comparison with the file that a test completes.
class RejectingWriteTool : public test::FakeTool {
public:
    RejectingWriteTool() : FakeTool(QStringLiteral("Write")) {
        facingName = QStringLiteral("Write");
        rendering = QStringLiteral("a.txt");
    }
    // Supplies the new text at once as the body and the comparison separately as a coroutine, so
    // the card has something to show while the comparison is still being made.
    std::optional<ToolCardResult> buildToolUseRejectedMessage(const Json &, bool) const override {
        ToolCardResult r;
        r.isRejection = true;
        r.body = QStringLiteral("new content");
        r.maxBodyHeight = 250;
        // The lambda captures nothing, and the coroutine builds its lines from literals. A
        // coroutine made from a capturing lambda would reach into the lambda object after a
        // suspension, when that may already be destroyed.
        r.rejectionDiff = []() -> QCoro::Task<RejectionDiff> {
            co_return RejectionDiffUpdate{{{DiffLineKind::deletion, 1, QStringLiteral("old")},
                                           {DiffLineKind::addition, 1, QStringLiteral("new content")}}};
        };
        return r;
    }
};
}  // namespace

TEST_F(CardsFixture, RejectedWriteShowsTheComparisonOnceItArrives) {
    // Done before the row receives its block, so the first resolve already finds this tool. SetUp
    // registers no Write tool, so nothing is replaced.
    registry->registerTool(std::make_shared<RejectingWriteTool>());
    auto row = create("ToolCardRow { width: 600; verbose: true }");
    row->setProperty("block", toVariant(Json{{"tool_call_id", "w"}, {"tool_name", "Write"}, {"arguments", {{"file_path", "/w/a.txt"}}}}));
    row->setProperty("toolResult", toVariant(Json{{"content", R"({"ok":false,"error":"PermissionDenied"})"}}));
    QQuickItem *card = chosenCard(row.get());
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->property("isRejected").toBool());
    // The tool's maxBodyHeight of 250 arrives at the card as its preview height.
    EXPECT_EQ(card->property("previewHeight").toDouble(), 250);
    auto *pending = card->property("pendingDiff").value<QObject *>();
    ASSERT_TRUE(pending);
    // The comparison arrives through the event loop, so the test keeps it turning, for at most two
    // seconds, until the object reports that it is done.
    ASSERT_TRUE(spinUntil([&] { return pending->property("done").toBool(); }, 2000));
    EXPECT_EQ(pending->property("kind").toString(), "update");
    EXPECT_EQ(pending->property("lines").toList().size(), 2);
}

TEST_F(CardsFixture, McpCardCountsElapsedTimeAndShowsProgressAndCancelling) {
    auto card = create("McpToolCard { width: 600; block: ({ tool_call_id: 'm', tool_name: 'mcp__s__t', is_running: true });"
                       " header: ({ title: 'mcp__s__t' }) }");
    ASSERT_TRUE(card);
    // Without a reported start time the count begins when the card is created, so it reads zero at
    // first.
    EXPECT_EQ(card->property("label").toString(), "0s");
    // A start time reported by the server is taken when the card first sees the call running.
    auto late = create("McpToolCard { width: 600; block: ({ tool_call_id: 'm', is_running: true });"
                       " progress: ({ startedAt: Date.now() - 61500 }) }");
    // 61500 ms is one minute and 1.5 seconds, shown rounded down. The extra half second leaves
    // room on both sides, so a slightly slow start does not change the label.
    EXPECT_EQ(late->property("label").toString(), "1m 1s");
    // With a total the label is the share done, 3 / 4 = 75%, and it takes the place of the elapsed
    // time even though a start time is present.
    late->setProperty("progress", QVariantMap{{"startedAt", 0}, {"progress", 3}, {"total", 4}});
    EXPECT_EQ(late->property("label").toString(), "75%");
    // Without a total no percentage can be worked out, so the plain progress number is shown.
    late->setProperty("progress", QVariantMap{{"progress", 2.5}});
    EXPECT_EQ(late->property("label").toString(), "Processing… 2.5");
    // The cancel request outranks progress: the same 3 of 4 no longer reads 75%.
    late->setProperty("progress", QVariantMap{{"progress", 3}, {"total", 4}, {"cancelRequested", true}});
    EXPECT_EQ(late->property("label").toString(), "正在取消…");
    // The ticker counts while the call runs.
    ASSERT_TRUE(spinUntil([&] { return card->property("label").toString() == "1s"; }, 2500));
}

// ---- the screenshot -----------------------------------------------------------------------

namespace {

// Runs a program directly, without a shell, and returns its standard output. It waits up to 20
// seconds and does not look at the exit code; a program that cannot be started gives an empty
// string.
QString runIn(const QString &dir, const QString &program, const QStringList &arguments) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // These variables carry a user's own colour choices. Removing them makes ls and grep fall back
    // on their built-in colours, so the picture depends less on the machine it is made on.
    for (const char *name : {"LS_COLORS", "GREP_COLORS", "GREP_COLOR"}) env.remove(name);
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir);
    p.start(program, arguments);
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

std::string stdString(const QString &s) { return s.toStdString(); }

}  // namespace

// Runs only inside the display test below, which starts this binary on a virtual X display.
// The display half, started by the test below in its own process; CTest does not list it.
using CardsChild = CardsFixture;
// The alias gives this test a suite name of its own on the same fixture, so the parent can select
// it with a filter. Without the variable naming the output file it skips.
TEST_F(CardsChild, SceneOnDisplay) {
    const QString out = qEnvironmentVariable("TL_TOOL_CARDS_SCREENSHOT");
    if (out.isEmpty()) GTEST_SKIP() << "started by ToolCardsXvfb.Screenshot";
    QTemporaryDir work;
    QDir(work.path()).mkdir("src");
    QFile notes(work.filePath("notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("first line\na needle in the hay\nlast line\n");
    notes.close();
    QFile script(work.filePath("build.sh"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.close();
    // The execute bit makes ls colour the script differently from the plain text file, and the src
    // folder adds a third kind of entry.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The two commands run one after the other and their outputs are joined, because the "&&" in
    // the card's command text needs a shell and runIn uses none. Colour is forced with "always":
    // the output goes to a pipe, where "auto" would drop it.
    const QString stdoutText = runIn(work.path(), "ls", {"--color=always"})
        + runIn(work.path(), "grep", {"--color=always", "-n", "needle", "notes.txt"});

    const Json bashBlock{{"tool_call_id", "b1"}, {"tool_name", "Bash"},
                         {"arguments", {{"command", "ls --color=always && grep --color=always -n needle notes.txt"},
                                        {"description", "List the files and find the needle"}}}};
    const Json bashResult{{"content", "ok"},
                          {"tool_use_result", {{"ok", true}, {"data", {{"stdout", stdString(stdoutText)}, {"stderr", ""},
                                                                       {"cwd", stdString(work.path())}}}}}};
    // Only the path is used. The file is not created, as the card draws its diff from the patch in
    // the result.
    const QString edited = work.filePath("src/main.cpp");
    // The hunk's numbers match its lines: three context lines and one removed make four old lines,
    // and the same three with two added make five new ones.
    const Json patch = Json::array({{{"oldStart", 10}, {"oldLines", 4}, {"newStart", 10}, {"newLines", 5},
                                     {"lines", {" int main() {", "-    return run(argc);", "+    const int code = run(argc, argv);",
                                                "+    return code;", "     // done", " }"}}}});
    const Json editBlock{{"tool_call_id", "e1"}, {"tool_name", "Edit"}, {"arguments", {{"file_path", stdString(edited)}}}};
    const Json editResult{{"content", "ok"},
                          {"tool_use_result", {{"ok", true}, {"data", {{"filePath", stdString(edited)}, {"oldString", "x"},
                                                                       {"newString", "y"}, {"structuredPatch", patch}}}}}};
    const Json readBlock{{"tool_call_id", "r1"}, {"tool_name", "Read"},
                         {"arguments", {{"file_path", stdString(work.filePath("notes.txt"))}, {"offset", 10}, {"limit", 20}}}};
    const Json readResult{{"content", "ok"}, {"tool_use_result", {{"ok", true}, {"data", {{"lines_returned", 3}}}}}};
    const Json grepBlock{{"tool_call_id", "g1"}, {"tool_name", "Grep"}, {"arguments", {{"pattern", "needle"}, {"path", "."}}}};
    const Json grepResult{{"content", "ok"},
                          {"tool_use_result", {{"ok", true}, {"data", {{"mode", "files_with_matches"}, {"num_files", 2},
                                                                       {"search_files", {{{"abs", "/w/notes.txt"}, {"rel", "notes.txt"}},
                                                                                         {{"abs", "/w/src/hay.md"}, {"rel", "src/hay.md"}}}}}}}}};

    // The list of cards starts empty and is filled from C++ below, at which point the Repeater
    // builds one row per entry. Its model goes up two parents, from the Repeater to the Column to
    // the Rectangle that holds the list. The rows are verbose, so the cards are drawn unfolded.
    auto scene = create(R"(
Rectangle {
    width: 760; height: 900
    color: Theme.page
    property var cards: []
    Column {
        x: 16; y: 16; width: parent.width - 32
        spacing: 6
        Repeater {
            model: parent.parent.cards
            ToolCardRow { width: parent.width; block: modelData.block; toolResult: modelData.result; verbose: true }
        }
    }
})");
    ASSERT_TRUE(scene);
    const QVariantList cards{
        QVariantMap{{"block", toVariant(bashBlock)}, {"result", toVariant(bashResult)}},
        QVariantMap{{"block", toVariant(editBlock)}, {"result", toVariant(editResult)}},
        QVariantMap{{"block", toVariant(readBlock)}, {"result", toVariant(readResult)}},
        QVariantMap{{"block", toVariant(grepBlock)}, {"result", toVariant(grepResult)}},
    };
    scene->setProperty("cards", cards);
    QQuickWindow window;
    window.resize(760, 900);
    window.setColor(Qt::white);
    auto *item = qobject_cast<QQuickItem *>(scene.get());
    // Sets only the visual parent, which makes the scene appear in the window. The unique_ptr
    // remains the owner.
    item->setParentItem(window.contentItem());
    window.show();
    // A window that is not yet exposed has nothing drawn to grab. The pause after it gives late
    // loading and layout time to settle before the picture is taken.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    spin(800);
    const QImage image = window.grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(out));

    // The other cards: an MCP call in progress, a failed edit, a "!" command, the live bash-mode
    // command and the context usage card.
    auto more = create(R"(
Rectangle {
    width: 760; height: 900
    color: Theme.page
    Column {
        x: 16; y: 16; width: parent.width - 32
        spacing: 6
        ToolCardRow {
            width: parent.width
            block: ({ tool_call_id: "m1", tool_name: "mcp__github__search_issues", arguments: { q: "crash" }, is_running: true })
            mcpProgress: ({ m1: { startedAt: Date.now() - 65000, progress: 3, total: 4, message: "Fetching page 3 of 4" } })
        }
        ToolCardRow {
            width: parent.width
            verbose: true
            block: ({ tool_call_id: "e2", tool_name: "Edit", arguments: { file_path: "/w/src/app.qml" } })
            toolResult: ({ content: '{"ok":false,"error":"ExecutionError","message":"old_string not found in file\\nThe file changed since it was read."}' })
        }
        BashTerminalMessage {
            width: parent.width
            content: "<bash-input>git status --short</bash-input>"
            pairedOutput: "<bash-stdout> M src/main.cpp\n?? notes.txt</bash-stdout><bash-stderr>warning: LF will be replaced\nShell cwd was reset to /w</bash-stderr>"
            cwd: "/w"
        }
        LiveBashTerminalCard {
            width: parent.width
            command: "npm run build"
            cwd: "/w"
            progress: ({ output: "building...\n[1/3] compile\n[2/3] bundle", elapsedSeconds: 12, lineCount: 340, byteCount: 20480 })
        }
        ContextUsageCard {
            width: parent.width
            usage: ({ modelName: "Model X", usedTokens: 45210, contextWindow: 200000,
                      categories: [{ name: "System prompt", tokens: 3100 }, { name: "System tools", tokens: 12400 },
                                   { name: "MCP tools", tokens: 1500 }, { name: "Memory files", tokens: 1500 },
                                   { name: "Skills", tokens: 0 }, { name: "Messages", tokens: 26710 },
                                   { name: "Autocompact buffer", tokens: 33000 }, { name: "Free space", tokens: 121790 }],
                      mcpTools: [{ name: "search_issues", tokens: 1500 }], memoryFiles: [{ name: "a.md", tokens: 1500 }] })
        }
    }
})");
    ASSERT_TRUE(more);
    // Both scenes sit at the same place in the window, so the first is hidden before the second is
    // added, or they would be drawn over each other.
    qobject_cast<QQuickItem *>(scene.get())->setVisible(false);
    qobject_cast<QQuickItem *>(more.get())->setParentItem(window.contentItem());
    spin(800);
    const QImage second = window.grabWindow();
    // Derives the second name from the first, as tool-cards.png gives tool-cards-more.png. The
    // output path must contain ".png"; otherwise both pictures would go to the same file. The
    // parent test builds the name in the same way to find it.
    ASSERT_TRUE(second.save(QString(out).replace(QStringLiteral(".png"), QStringLiteral("-more.png"))));
}

TEST(ToolCardsXvfb, Screenshot) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) TL_PEER_MISSING() << "Xvfb is not installed";
    tl::test::XvfbSession x;
    ASSERT_TRUE(x.start(420)) << "no free display for Xvfb";
    // Screenshots go to the build folder; with TL_UPDATE_SCREENSHOTS=1 also to docs/screenshots.
    QDir().mkpath(tl::test::binaryDir() + QStringLiteral("/screenshots"));
    const QString shot = tl::test::binaryDir() + QStringLiteral("/screenshots/tool-cards.png");
    // Qt picks its display when the application object is created, so this process cannot move to
    // the virtual display. A fresh copy of the binary is started with the session's environment
    // instead.
    QProcess self;
    QProcessEnvironment env = x.env();
    env.insert("TL_TOOL_CARDS_SCREENSHOT", shot);
    self.setProcessEnvironment(env);
    // Puts the child's errors in the same stream as its test report, so a failure below prints
    // everything it wrote.
    self.setProcessChannelMode(QProcess::MergedChannels);
    self.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=CardsChild.SceneOnDisplay"});
    ASSERT_TRUE(self.waitForStarted());
    // Waits while the event loop keeps turning, for a minute at most. The outcome is not taken
    // from here but from the child's exit code and report.
    spinUntil([&] { return self.state() == QProcess::NotRunning; }, 60000);
    const QByteArray log = self.readAll();
    x.stop();
    EXPECT_EQ(self.exitCode(), 0) << log.toStdString();
    // The exit code is not enough: a skipped test also ends with 0, but then the report counts 0
    // passed tests. This line requires that the scene really ran.
    EXPECT_TRUE(log.contains("[  PASSED  ] 1 test")) << log.toStdString();
    EXPECT_TRUE(QFile::exists(shot));
    const QString more = QString(shot).replace(QStringLiteral(".png"), QStringLiteral("-more.png"));
    EXPECT_TRUE(QFile::exists(more));
    // The presence of the variable is what counts, not its value.
    if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
        for (const QString &file : {shot, more}) {
            const QString docs = tl::test::sourceDir() + QStringLiteral("/docs/screenshots/") + QFileInfo(file).fileName();
            // QFile::copy does not overwrite an existing file, so the old picture has to be
            // removed first.
            QFile::remove(docs);
            QFile::copy(file, docs);
        }
    }
}

}  // namespace TL_UNITY_ID
