#pragma once
// A window with the application shell's QML module, in which tests create small views.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/engine_contexts.h"
#include "app/shell_services.h"
#include "utils/file_tools_sandbox.h"
#include "support/signed_in_auth.h"

namespace tl::test {

struct SharedControlsFixture : ::testing::Test {
    QTemporaryDir root;
    SignedInAuth auth;
    DefaultUserSettingsSource settings;
    std::unique_ptr<AppShell> shell;
    std::unique_ptr<QQuickView> view;

    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        AppLayoutManager::resetForTesting();
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);
        view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The views read the theme through the shell's context, as in the shell's own window.
        provideEngineContext(view->engine(), shell->context());
        view->resize(500, 400);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    void TearDown() override {
        view.reset();
        shell.reset();
        AppLayoutManager::resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    /// Creates `qml` (a component body after "import QtQuick; import Tolvane") in the window.
    QQuickItem *make(const QByteArray &qml) {
        QQmlComponent component(view->engine());
        component.setData("import QtQuick\nimport Tolvane\n" + qml, QUrl(QStringLiteral("inline.qml")));
        QObject *object = component.create();
        EXPECT_TRUE(object) << component.errorString().toStdString();
        auto *item = qobject_cast<QQuickItem *>(object);
        if (item) {
            item->setParentItem(view->contentItem());
            item->setParent(view->contentItem());  // goes with the window
        }
        return item;
    }
};


}  // namespace tl::test
