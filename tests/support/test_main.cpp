// Test entry: every test process runs with a private HOME (and XDG folders), so tests never
// touch the real user's files, and with the Qt application object the code under test needs.
#include <QTemporaryDir>
#include <QDir>

#ifdef TL_TEST_GUI
#include <QApplication>

#include "app/coding/web_engine.h"
#include "app/main_page.h"
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

#include <gtest/gtest.h>

#include "support/child_reports.h"
#include "utils/log.h"

int main(int argc, char **argv) {
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/tl-test-home-XXXXXX"));
    const QByteArray homePath = home.path().toUtf8();
    qputenv("HOME", homePath);
    qputenv("XDG_CONFIG_HOME", homePath + "/.config");
    qputenv("XDG_DATA_HOME", homePath + "/.local/share");
    qputenv("XDG_CACHE_HOME", homePath + "/.cache");
    qputenv("XDG_STATE_HOME", homePath + "/.local/state");
    qunsetenv("XDG_DOCUMENTS_DIR");
    QDir(home.path()).mkpath(QStringLiteral("Documents"));
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

#ifdef TL_TEST_GUI
    tl::prepareWebEngine();  // before the application object
#endif
    TestApp app(argc, argv);
#ifdef TL_TEST_GUI
    tl::releaseGraphicsEnvironment();
#endif
    TestApp::setApplicationName(QStringLiteral("TolvaneTest"));
    tl::setLogToStderr(qEnvironmentVariableIsSet("TL_TEST_LOG"));
#ifdef TL_TEST_GUI
    // Interface tests see the main page without the first-run offer of the work environment
    // (a modal dialog); the tests of the offer clear the flag.
    tl::MainPageOnceFlags::workEnvironmentPromptDone() = true;
#endif
    ::testing::InitGoogleTest(&argc, argv);
#ifndef TL_TEST_BACKEND_ONLY
    tl::test::watchChildPrograms();
#endif
    return RUN_ALL_TESTS();
}
