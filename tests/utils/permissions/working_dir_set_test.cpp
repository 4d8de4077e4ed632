#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "utils/host_platform.h"
#include "utils/permissions/working_dir_set.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// tmp/root/src/a.txt, tmp/root2/, tmp/outside/secret, and links:
//   root/out      -> outside        (a link inside the root pointing outside)
//   root/inner    -> root/src       (a link that stays inside)
//   root/dangling -> outside/missing (a dangling link pointing outside)
//   rootlink      -> root           (the root reached through a link)
class WorkingDirSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        base = QDir(tmp.path()).canonicalPath();
        QDir d(base);
        ASSERT_TRUE(d.mkpath("root/src") && d.mkpath("root2") && d.mkpath("outside"));
        for (const char *f : {"root/src/a.txt", "outside/secret"}) {
            QFile file(base + "/" + f);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(QFile::link(base + "/outside", base + "/root/out"));
        ASSERT_TRUE(QFile::link(base + "/root/src", base + "/root/inner"));
        ASSERT_TRUE(QFile::link(base + "/outside/missing", base + "/root/dangling"));
        ASSERT_TRUE(QFile::link(base + "/root", base + "/rootlink"));
    }
    QString p(const QString &rel) const { return base + "/" + rel; }

    QTemporaryDir tmp;
    QString base;
};

}  // namespace

TEST_F(WorkingDirSetTest, ContainmentSeesThroughLinks) {
    const WorkingDirSet set({p("root")});
    const struct {
        QString path;
        bool inside;
    } cases[] = {
        {"", false},
        {p("root"), true},
        {p("root") + "/", true},
        {p("root/src/a.txt"), true},
        {p("root/src/../src/a.txt"), true},
        {p("root/src/new/file.txt"), true},  // not yet existing, below the root
        {p("root//src/./a.txt"), true},
        {p("root/inner/a.txt"), true},        // link that stays inside
        {p("root2"), false},                  // same prefix, other folder
        {p("root2/x"), false},
        {p("root/../root2/x"), false},
        {p("outside/secret"), false},
        {p("root/out"), false},               // link inside pointing outside
        {p("root/out/secret"), false},
        {p("root/out/new.txt"), false},       // not existing, below a link pointing outside
        {p("root/dangling"), false},          // dangling link pointing outside
        {p("ROOT/src/a.txt"), false},         // case-sensitive paths
        {p("rootlink/src/a.txt"), false},     // its written form lies outside the root
        {"root/src/a.txt", false},            // relative paths are not inside
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(set.contains(c.path), c.inside);
    }
}

TEST_F(WorkingDirSetTest, LinkedRootKeepsBothFormsAndItsGivenName) {
    const WorkingDirSet set({p("rootlink"), p("root2"), p("root")});
    EXPECT_EQ(set.roots(), QStringList({p("rootlink"), p("root2"), p("root")}));
    // the link form and the resolved form, without the duplicate the third root would add
    EXPECT_EQ(set.canonicalRoots(), QStringList({p("rootlink"), p("root"), p("root2")}));
    EXPECT_TRUE(set.contains(p("rootlink/src/a.txt")));
    EXPECT_TRUE(set.contains(p("root2/any")));
    EXPECT_FALSE(set.contains(p("rootlink/out/secret")));
    EXPECT_FALSE(WorkingDirSet().contains(p("root")));
}

TEST_F(WorkingDirSetTest, TildeAndSlashRoots) {
    const QString home = HostPlatform::homeDir();
    ASSERT_FALSE(home.isEmpty());
    ASSERT_TRUE(QDir(home).mkpath("proj"));
    QFile::remove(home + "/proj/out");
    ASSERT_TRUE(QFile::link(p("outside"), home + "/proj/out"));
    const WorkingDirSet homeSet({"~/proj"});
    EXPECT_TRUE(homeSet.contains(home + "/proj/a.txt"));
    EXPECT_TRUE(homeSet.contains("~/proj/b"));
    EXPECT_TRUE(homeSet.contains("~/proj/b "));
    EXPECT_FALSE(homeSet.contains(home + "/project2/a.txt"));
    // a written tilde path is resolved through its links as well
    EXPECT_FALSE(homeSet.contains("~/proj/out/secret"));
    EXPECT_FALSE(homeSet.contains(" ~/proj/out/secret"));
    EXPECT_FALSE(homeSet.contains(home + "/proj/out/secret"));

    const WorkingDirSet everything({"/"});
    EXPECT_TRUE(everything.contains(p("outside/secret")));
    EXPECT_TRUE(everything.contains(p("root/out/secret")));
}

}  // namespace TL_UNITY_ID
