#pragma once
// The application window for tests of the settings pages: signed in as "u1", its QML warnings
// collected, and lookups of items by object name. A fixture mixes it in and opens the window in
// its own set-up, after wiring what the pages read.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest/QTest>

#include <functional>
#include <memory>

#include "app/app_layout_manager.h"
#include "app/app_shell.h"
#include "app/menu/app_commands.h"
#include "app/shell_services.h"
#include "support/signed_in_auth.h"

namespace tl::test {

/// Every item below `item` (itself included) with that object name, in tree order.
inline QList<QQuickItem *> collectNamedItems(QQuickItem *item, const QString &name) {
    QList<QQuickItem *> out;
    if (!item) return out;
    if (item->objectName() == name) out << item;
    for (QQuickItem *child : item->childItems()) out += collectNamedItems(child, name);
    return out;
}

class SettingsShellWindow {
protected:
    SignedInAuth shellAuth;
    DefaultUserSettingsSource shellSettings;
    std::unique_ptr<AppShell> shell;
    QStringList warnings;

    /// Builds the shell, lets `beforeLoad` wire it (the router of the pages' context), loads and
    /// shows it; `size` when given.
    void openShell(const std::function<void(AppShell &)> &beforeLoad, QSize size = QSize()) {
        AppLayoutManager::resetForTesting();
        AppCommandRegistry::registerAll();
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&shellAuth, &shellSettings, options);
        if (beforeLoad) beforeLoad(*shell);
        QObject::connect(&shell->engine(), &QQmlEngine::warnings, [this](const QList<QQmlError> &list) {
            for (const auto &e : list) warnings << e.toString();
        });
        ASSERT_TRUE(shell->load());
        if (size.isValid()) shell->window()->resize(size);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->window()));
    }
    void closeShell() {
        shell.reset();
        AppLayoutManager::resetForTesting();
    }
    QQuickItem *root() const {
        QQuickItem *r = shell->window()->contentItem();
        while (r->parentItem()) r = r->parentItem();
        return r;
    }
    QList<QQuickItem *> named(const QString &name) const { return collectNamedItems(root(), name); }
    void click(QQuickItem *item) {
        ASSERT_TRUE(item);
        const QPointF p = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(shell->window(), Qt::LeftButton, Qt::NoModifier, p.toPoint());
    }
};

}  // namespace tl::test
