#pragma once
// A user's plugin folders below a temporary application-data root, with helpers to lay out
// source folders, build zip archives with the real zip program, and run git.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_process_runner.h"
#include "utils/file_tools_sandbox.h"

namespace tl::test {

class PluginInstallFixture : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        FileToolsSandbox::setAppDataRootForTesting(tmp.path() + "/appdata");
        clearInstalledPluginsSnapshot();
        plugins = tmp.path() + "/appdata/user_u1/plugins";
        QDir().mkpath(plugins);
    }
    void TearDown() override {
        clearInstalledPluginsSnapshot();
        FileToolsSandbox::setAppDataRootForTesting({});
    }

    QString path(const QString &relative) const { return tmp.path() + "/" + relative; }
    static void writeFile(const QString &file, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << file.toStdString();
        f.write(bytes);
    }
    static QByteArray readFile(const QString &file) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return f.readAll();
    }
    static bool exists(const QString &file) { return QFileInfo::exists(file) || QFileInfo(file).isSymLink(); }

    /// Runs a program to its end; its standard output, trimmed. Fails the test on a non-zero exit.
    static QString run(const QString &program, const QStringList &args, const QString &cwd = {}) {
        QProcess p;
        if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
        p.start(program, args);
        p.waitForFinished(60000);
        EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << " " << args.join(' ').toStdString() << ": "
                                   << p.readAllStandardError().toStdString();
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    /// Zips the content of `folder` (recursively, paths relative to it) into `zipFile`.
    static void zipFolder(const QString &folder, const QString &zipFile) {
        run("zip", {"-q", "-r", "-y", zipFile, "."}, folder);
    }

    InstalledPluginsFileV2 store() const { return loadInstalledPlugins("u1"); }

    QTemporaryDir tmp;
    QString plugins;
};

/// Replaces PATH for the test's lifetime (no git, no npm on it) and forgets the git probes.
class PathOverride {
public:
    explicit PathOverride(const QString &path) : _old(qgetenv("PATH")) {
        qputenv("PATH", path.toUtf8());
        resetGitAvailabilityForTesting();
    }
    ~PathOverride() {
        qputenv("PATH", _old);
        resetGitAvailabilityForTesting();
    }

private:
    QByteArray _old;
};

}  // namespace tl::test
