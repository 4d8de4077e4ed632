// QML's singletons of the page contexts: the one the owner handed to the engine, or one the engine
// owns; never one shared between engines behind the owner's back.
#include <gtest/gtest.h>

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>

#include <memory>

#include "app/chat/chat_views.h"
#include "app/coding/coding_projects.h"
#include "app/coding/coding_workspace.h"
#include "app/coding/tab_actions.h"
#include "app/engine_contexts.h"
#include "services/coding_workspace/editor_resolver.h"
#include "support/coro_test.h"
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

// Two windows in one process: the find bar, the tab actions and the open-in-editor hand-off of
// one window act on the workspace its engine was handed, never on the other window's.
TEST(EngineContexts, CodingViewsActOnTheWorkspaceOfTheirOwnWindow) {
    registerQmlTypesOnce();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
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
        QQmlComponent component(&engine);
        component.setData("import Tolvane\nFindBarModel {}", QUrl(QStringLiteral("qrc:/test/FindBarOfTheWindow.qml")));
        std::unique_ptr<QObject> bar(component.create());
        EXPECT_TRUE(bar) << component.errorString().toStdString();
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
    first.panelEnded();
    second.panelEnded();
}

}  // namespace TL_UNITY_ID
