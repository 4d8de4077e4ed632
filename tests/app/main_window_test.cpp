/*
 * Shows the main window, then checks its title and searches its child labels, however deeply
 * nested, for the exact greeting.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include "app/main_window.h"

TEST(MainWindow, IsTitledAndShowsTheChineseGreeting) {
    tl::MainWindow window;
    window.show();
    EXPECT_EQ(window.windowTitle(), "TolvaneEngine");
    bool greeting = false;
    for (auto *label : window.findChildren<QLabel *>())
        greeting = greeting || label->text() == QStringLiteral("你的桌面 AI 助手");
    EXPECT_TRUE(greeting);
}
