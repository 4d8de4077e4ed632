/*
 * Checks how the private temporary folder for shell files is chosen and which permissions the
 * folder and its files get. ShellTempDir remembers its choice, so the test resets it whenever
 * TMPDIR or the folder's mode has changed.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "utils/shell/shell_temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
mode_t modeOf(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    // The mask drops the file type and keeps the permission bits. If stat fails, the zeroed struct
    // gives 0, which matches none of the expected modes.
    return st.st_mode & 0777;
}
}  // namespace

TEST(ShellTempDir, PrivateFolderAndExclusiveFiles) {
    QTemporaryDir tmp;
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    ShellTempDir::setPathForTesting(QString());
    const QString expected = tmp.path() + QStringLiteral("/tl-") + QString::number(::getuid());

    // a folder of that name that others may write into is never used
    ASSERT_TRUE(QDir().mkpath(expected));
    ::chmod(QFile::encodeName(expected).constData(), 0777);
    const QString fallback = ShellTempDir::path();
    EXPECT_NE(fallback, expected);
    EXPECT_TRUE(fallback.startsWith(expected + u'-'));
    EXPECT_EQ(modeOf(fallback), 0700u);

    // once private again, the folder of that name is used
    ::chmod(QFile::encodeName(expected).constData(), 0700);
    // Without this reset the fallback chosen above would still be returned.
    ShellTempDir::setPathForTesting(QString());
    EXPECT_EQ(ShellTempDir::path(), expected);

    const QString a = ShellTempDir::createExclusiveFile(QStringLiteral("tl_out_"));
    const QString b = ShellTempDir::createExclusiveFile(QStringLiteral("tl_out_"));
    EXPECT_NE(a, b);
    EXPECT_TRUE(QFileInfo(a).fileName().startsWith(QStringLiteral("tl_out_")));
    EXPECT_EQ(modeOf(a), 0600u);
    EXPECT_EQ(QFileInfo(a).size(), 0);

    // Later tests must not inherit a folder that is deleted together with tmp.
    ShellTempDir::setPathForTesting(QString());
    // A null value means that TMPDIR was not set before, which differs from being set to nothing.
    if (oldTmp.isNull()) qunsetenv("TMPDIR"); else qputenv("TMPDIR", oldTmp);
}

}  // namespace TL_UNITY_ID
