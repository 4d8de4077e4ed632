// QML's singletons of the page contexts: the one the owner handed to the engine, or one the engine
// owns; never one shared between engines behind the owner's back.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>

#include "app/chat/chat_views.h"
#include "app/coding/coding_projects.h"
#include "app/coding/coding_workspace.h"
#include "app/engine_contexts.h"
#include "support/unity_id.h"

extern void qml_register_types_Tolvane();

namespace TL_UNITY_ID {

using namespace tl;

QObject *singletonSeenBy(QQmlEngine &engine, const QByteArray &singleton) {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Tolvane\nQtObject { property var context: " + singleton + " }",
                      QUrl(QStringLiteral("qrc:/test/EngineContexts.qml")));
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    return object ? object->property("context").value<QObject *>() : nullptr;
}

TEST(EngineContexts, QmlSeesTheContextItsEngineWasHandedOrOneOfThatEngine) {
    static bool registered = false;
    if (!registered) {
        qml_register_types_Tolvane();
        registered = true;
    }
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

}  // namespace TL_UNITY_ID
