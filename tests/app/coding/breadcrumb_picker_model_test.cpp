// The breadcrumb picker's rows and keys over a real directory.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/coding/breadcrumb_picker_model.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// The parent folders come first because opening for writing doesn't create them. The ASSERT
// returns from this helper alone, so after a failure the calling test still runs on.
void touch(const QString &path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

/// The visible rows, indented by depth, the highlighted one starred.
QStringList rows(const BreadcrumbPickerModel &m) {
    QStringList out;
    for (int i = 0; i < m.rowCount(); ++i) {
        const QModelIndex ix = m.index(i);
        // Two spaces per level, then name, star and change letter: "lib" at depth 1 gives "  lib",
        // and a highlighted row with a change would end in "*D".
        out << QString(m.data(ix, BreadcrumbPickerModel::DepthRole).toInt() * 2, u' ') +
                   m.data(ix, BreadcrumbPickerModel::NameRole).toString() +
                   (m.data(ix, BreadcrumbPickerModel::HighlightedRole).toBool() ? "*" : "") +
                   m.data(ix, BreadcrumbPickerModel::ChangeLetterRole).toString();
    }
    return out;
}

}  // namespace

TEST(BreadcrumbPickerModel, TreeAndKeys) {
    QTemporaryDir dir;
    const QString p = dir.path();
    touch(p + "/src/lib/deep.txt");
    touch(p + "/src/util.c");
    touch(p + "/a.txt");
    touch(p + "/z.txt");
    QDir().mkpath(p + "/empty");

    BreadcrumbPickerModel m;
    QSignalSpy chosen(&m, &BreadcrumbPickerModel::fileChosen);
    QSignalSpy closed(&m, &BreadcrumbPickerModel::closeRequested);
    QSignalSpy navigate(&m, &BreadcrumbPickerModel::navigateRequested);
    // The segment names a file, so the rows are its siblings in p, with folders ahead of files and
    // the highlight starting on z.txt itself.
    m.load(BreadcrumbSegment{p + "/z.txt", "z.txt", BreadcrumbKind::file}, {p}, {{p + "/a.txt", FileChangeType::deleted}, {p + "/src", FileChangeType::modified}});
    EXPECT_TRUE(m.loaded());
    EXPECT_EQ(rows(m), (QStringList{"empty", "src", "a.txtD", "z.txt*"}));  // folders never carry a letter

    // Each press also checks that the model consumed the key, even where the key changes nothing.
    const auto press = [&](int key, int mods = 0) { EXPECT_TRUE(m.key(key, mods)); };
    press(Qt::Key_Home);
    press(Qt::Key_Down);
    EXPECT_EQ(m.focusedPath(), p + "/src");
    press(Qt::Key_Right);  // unfold
    EXPECT_EQ(rows(m), (QStringList{"empty", "src*", "  lib", "  util.c", "a.txtD", "z.txt"}));
    press(Qt::Key_Right);  // to the first child
    EXPECT_EQ(m.focusedPath(), p + "/src/lib");
    press(Qt::Key_Left);  // a collapsed child: to its parent
    EXPECT_EQ(m.focusedPath(), p + "/src");
    press(Qt::Key_Left);  // fold
    EXPECT_EQ(rows(m), (QStringList{"empty", "src*", "a.txtD", "z.txt"}));
    press(Qt::Key_Left);  // a top-level folded row: nothing, still consumed
    EXPECT_EQ(m.focusedPath(), p + "/src");
    // src stays unfolded from here on, so the rows are empty 0, src 1, lib 2, util.c 3, a.txt 4,
    // z.txt 5. The taps at the end rely on these indexes.
    press(Qt::Key_Right);  // children were listed once; unfolding again shows them
    press(Qt::Key_End);
    EXPECT_EQ(m.focusedPath(), p + "/z.txt");
    press(Qt::Key_Right);  // on a file: nothing
    press(Qt::Key_Return);
    // A count of one after both Right and Return shows that Right on a file chose nothing. It is
    // an ASSERT because the next line indexes the first emission.
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0][0].toString(), p + "/z.txt");
    // With Control held, the arrows ask to navigate, 1 for right and -1 for left, instead of
    // folding or unfolding.
    press(Qt::Key_Right, Qt::ControlModifier);
    press(Qt::Key_Left, Qt::ControlModifier);
    EXPECT_EQ(navigate.size(), 2);
    EXPECT_EQ(navigate[0][0].toInt(), 1);
    EXPECT_EQ(navigate[1][0].toInt(), -1);
    press(Qt::Key_Escape);
    EXPECT_EQ(closed.size(), 1);
    // A key the picker has no use for returns false, so it can't go through press.
    EXPECT_FALSE(m.key(Qt::Key_A, 0));

    // A tap highlights the row and acts on it: a file is chosen, a folder folds.
    m.tap(3);
    EXPECT_EQ(m.focusedPath(), p + "/src/util.c");
    EXPECT_EQ(chosen.last()[0].toString(), p + "/src/util.c");
    // src is still unfolded, so this tap folds it and moves the highlight from util.c to src.
    m.tap(1);
    EXPECT_EQ(rows(m), (QStringList{"empty", "src*", "a.txtD", "z.txt"}));
}

TEST(BreadcrumbPickerModel, RootSegmentListsTheRootsInOrderAndMissingDirectoriesAreEmpty) {
    QTemporaryDir a, b;
    BreadcrumbPickerModel m;
    // For a root segment the rows are the given roots themselves, b before a as passed, not the
    // contents of b.
    m.load(BreadcrumbSegment{b.path(), QFileInfo(b.path()).fileName(), BreadcrumbKind::rootFolder}, {b.path(), a.path()}, {});
    QStringList names;
    for (int i = 0; i < m.rowCount(); ++i) names << m.data(m.index(i), BreadcrumbPickerModel::PathRole).toString();
    EXPECT_EQ(names, (QStringList{b.path(), a.path()}));
    EXPECT_EQ(m.focusedRow(), 0);

    // The folder "gone" was never created. Loading into the same model replaces the two root rows,
    // and an unlisted directory still counts as loaded.
    m.load(BreadcrumbSegment{a.path() + "/gone/x.txt", "x.txt", BreadcrumbKind::file}, {a.path()}, {});
    EXPECT_TRUE(m.loaded());
    EXPECT_EQ(m.rowCount(), 0);
    // With no rows, Home and Down are still consumed, and the focused row stays -1 rather than
    // becoming 0.
    EXPECT_TRUE(m.key(Qt::Key_Home, 0));
    EXPECT_TRUE(m.key(Qt::Key_Down, 0));
    EXPECT_EQ(m.focusedRow(), -1);
}

}  // namespace TL_UNITY_ID
