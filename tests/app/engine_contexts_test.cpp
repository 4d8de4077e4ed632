// QML's singletons of the page contexts: the one the owner handed to the engine, or one the engine
// owns; never one shared between engines behind the owner's back.
#include <gtest/gtest.h>

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

#include "app/app_shell.h"
#include "app/chat/chat_views.h"
#include "app/chat/tool_card_views.h"
#include "app/coding/coding_projects.h"
#include "app/coding/coding_workspace.h"
#include "app/coding/explorer_tree_model.h"
#include "app/coding/tab_actions.h"
#include "app/engine_contexts.h"
#include "services/coding_workspace/editor_resolver.h"
#include "support/coro_test.h"
#include "support/signed_in_auth.h"
#include "support/unity_id.h"

extern void qml_register_types_Tolvane();

namespace TL_UNITY_ID {

using namespace tl;

void registerQmlTypesOnce() {
    static bool registered = false;
    if (!registered) {
        qml_register_types_Tolvane();
        registered = true;
    }
}

QObject *singletonSeenBy(QQmlEngine &engine, const QByteArray &singleton) {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Tolvane\nQtObject { property var context: " + singleton + " }",
                      QUrl(QStringLiteral("qrc:/test/EngineContexts.qml")));
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    return object ? object->property("context").value<QObject *>() : nullptr;
}

/// An object of the Tolvane type `qml` as the QML of `engine` makes it.
std::unique_ptr<QObject> madeBy(QQmlEngine &engine, const QByteArray &qml) {
    QQmlComponent component(&engine);
    component.setData("import Tolvane\n" + qml, QUrl(QStringLiteral("qrc:/test/MadeByTheWindow.qml")));
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    return object;
}

TEST(EngineContexts, QmlSeesTheContextItsEngineWasHandedOrOneOfThatEngine) {
    registerQmlTypesOnce();
    ChatViews views{nullptr};
    CodingProjects projects{nullptr};
    CodingWorkspace workspace{nullptr};
    const struct {
        QByteArray singleton;
        QObject *owned;
    } cases[] = {{"ChatViews", &views}, {"CodingProjects", &projects}, {"CodingWorkspace", &workspace}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.singleton.toStdString());
        QQmlEngine handed;
        handed.addImportPath(QStringLiteral("qrc:/qt/qml"));
        provideEngineContext(&handed, c.owned);
        EXPECT_EQ(singletonSeenBy(handed, c.singleton), c.owned);

        // An engine handed nothing makes one of its own, the same for every component on it.
        QQmlEngine bare;
        bare.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QObject *own = singletonSeenBy(bare, c.singleton);
        ASSERT_NE(own, nullptr);
        EXPECT_NE(own, c.owned);
        EXPECT_EQ(own->parent(), &bare);
        EXPECT_EQ(singletonSeenBy(bare, c.singleton), own);
    }
}

// Two windows in one process: the find bar, the tab actions, the open-in-editor hand-off, the
// line to reveal, the tool cards' openers, the breadcrumbs' focus, the explorer's undo history
// and hooks, and the chat's links of one window act on the workspace its engine was handed (or
// it was wired to), never on the other window's; wiring the second leaves the first's wiring.
TEST(EngineContexts, CodingViewsActOnTheWorkspaceOfTheirOwnWindow) {
    registerQmlTypesOnce();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    const QString other = dir.filePath(QStringLiteral("other.txt"));
    for (const QString &name : {path, other}) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    CodingWorkspace first{nullptr};
    CodingWorkspace second{nullptr};
    QQmlEngine firstEngine;
    QQmlEngine secondEngine;
    for (auto [engine, workspace] : {std::pair{&firstEngine, &first}, std::pair{&secondEngine, &second}}) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        provideEngineContext(engine, workspace);
    }

    first.find().setQuery(QStringLiteral("needle"));
    const auto findBarQuery = [](QQmlEngine &engine) {
        const std::unique_ptr<QObject> bar = madeBy(engine, "FindBarModel {}");
        return bar ? bar->property("query").toString() : QStringLiteral("(none)");
    };
    EXPECT_EQ(findBarQuery(firstEngine), QStringLiteral("needle"));
    EXPECT_EQ(findBarQuery(secondEngine), QString());

    const TabItem tab = EditorResolver::resolveFile(path, {});
    first.openTabs().openTab(tab, true);
    second.openTabs().openTab(tab, true);
    auto *secondActions = qobject_cast<TabActions *>(singletonSeenBy(secondEngine, "TabActions"));
    ASSERT_TRUE(secondActions);
    secondActions->run(QStringLiteral("close"), 0);
    EXPECT_TRUE(second.openTabs().state().tabs.isEmpty());
    EXPECT_EQ(first.openTabs().state().tabs.size(), 1);

    // A file opened before a window's panel exists waits for that window's panel alone.
    second.openFileInEditor(path);
    first.panelStarted();
    second.panelStarted();
    EXPECT_TRUE(test::spinUntil([&] { return second.openTabs().state().tabs.size() == 1; }));
    EXPECT_EQ(first.openTabs().state().tabs.size(), 1);

    // The line to show waits for the editor of the window that opened the file.
    second.openFileInEditor(path, 3);
    ASSERT_TRUE(second.pendingReveal().state());
    EXPECT_EQ(second.pendingReveal().state()->line, 3);
    EXPECT_FALSE(first.pendingReveal().state());

    // A tool card's file and page open in the window that shows the card.
    auto *firstCards = qobject_cast<ToolCardViews *>(singletonSeenBy(firstEngine, "ToolCards"));
    ASSERT_TRUE(firstCards);
    firstCards->openFile(other);
    firstCards->openUrlInEditor(QStringLiteral("https://example.org/"));
    EXPECT_EQ(first.openTabs().state().tabs.size(), 3);
    EXPECT_EQ(second.openTabs().state().tabs.size(), 1);

    // The breadcrumbs' focus command reaches the bar of its own window.
    const std::unique_ptr<QObject> firstBar = madeBy(firstEngine, "BreadcrumbsBarModel {}");
    const std::unique_ptr<QObject> secondBar = madeBy(secondEngine, "BreadcrumbsBarModel {}");
    ASSERT_TRUE(firstBar && secondBar);
    QSignalSpy firstFocus(firstBar.get(), SIGNAL(focusRequested(bool)));
    QSignalSpy secondFocus(secondBar.get(), SIGNAL(focusRequested(bool)));
    second.requestBreadcrumbsFocus(true);
    EXPECT_EQ(secondFocus.count(), 1);
    EXPECT_EQ(firstFocus.count(), 0);

    // An explorer operation is undone in its own window alone.
    {
        const std::unique_ptr<QObject> explorer = madeBy(firstEngine, "ExplorerTreeModel {}");
        auto *model = qobject_cast<ExplorerTreeModel *>(explorer.get());
        ASSERT_TRUE(model);
        model->setRootPath(dir.path());
        model->createEntry(QStringLiteral("made"), true);
    }
    EXPECT_TRUE(first.explorerUndo().canUndo());
    EXPECT_FALSE(second.explorerUndo().canUndo());

    // Each explorer asks the rest of the application through its own workspace's hooks.
    QStringList firstAdded, secondAdded;
    for (auto [workspace, added] : {std::pair{&first, &firstAdded}, std::pair{&second, &secondAdded}}) {
        ExplorerHooks hooks;
        hooks.addToChat = [added](QString path) { *added << path; };
        workspace->setExplorerHooks(std::move(hooks));
    }
    for (QQmlEngine *engine : {&firstEngine, &secondEngine}) {
        const std::unique_ptr<QObject> explorer = madeBy(*engine, "ExplorerTreeModel {}");
        auto *model = qobject_cast<ExplorerTreeModel *>(explorer.get());
        ASSERT_TRUE(model);
        model->menuAction(QStringLiteral("add_to_chat"), engine == &firstEngine ? path : other);
    }
    EXPECT_EQ(firstAdded, QStringList{path});
    EXPECT_EQ(secondAdded, QStringList{other});

    // A chat link opens in the workspace its window's chat was wired to, the first window's
    // still after the second window was wired.
    test::SignedInAuth auth;
    DefaultUserSettingsSource settings;
    AppShell firstShell(&auth, &settings);
    AppShell secondShell(&auth, &settings);
    ChatViews firstChat{nullptr};
    ChatViews secondChat{nullptr};
    wireCodingWorkspace(&first, firstShell, nullptr, &firstChat);
    wireCodingWorkspace(&second, secondShell, nullptr, &secondChat);
    const QString linked = dir.filePath(QStringLiteral("linked.txt"));
    {
        QFile file(linked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const auto hasTab = [](const CodingWorkspace &workspace, const QString &file) {
        const QList<TabItem> &tabs = workspace.openTabs().state().tabs;
        return std::any_of(tabs.begin(), tabs.end(), [&](const TabItem &t) { return t.filePath == file; });
    };
    Q_EMIT firstChat.openFileRequested(linked, 0, 0);
    EXPECT_TRUE(test::spinUntil([&] { return hasTab(first, linked); }));
    EXPECT_FALSE(hasTab(second, linked));
    first.openTabs().closeTabByPath(linked);
    Q_EMIT secondChat.openFileRequested(linked, 0, 0);
    EXPECT_TRUE(test::spinUntil([&] { return hasTab(second, linked); }));
    EXPECT_FALSE(hasTab(first, linked));
    first.panelEnded();
    second.panelEnded();
}

}  // namespace TL_UNITY_ID
