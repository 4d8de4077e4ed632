// The breadcrumbs' pure model: path segments, directory listing order and picker placement.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "services/coding_workspace/breadcrumb_model.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Flattens each segment to "kind:label:path" so that a whole list compares, and prints on failure,
// as plain strings. The kind text is qualified, as in "BreadcrumbKind.file", and section() keeps
// what follows the dot.
QStringList describe(const QList<BreadcrumbSegment> &segments) {
    QStringList out;
    for (const BreadcrumbSegment &s : segments)
        out << QStringLiteral("%1:%2:%3").arg(breadcrumbKindText(s.kind).section('.', 1), s.label, s.path);
    return out;
}

}  // namespace

TEST(BreadcrumbModel, SegmentsRelativeToTheChosenRoot) {
    struct Case {
        const char *name;
        QString file;
        QString mode;
        QStringList roots;
        QStringList segments;
    };
    // A root segment appears only when at least two non-empty roots are given and the file lies
    // under one of them. Matching goes by whole path components: /projects/a.txt is not inside
    // /proj.
    const QList<Case> cases = {
        {"one root: no root segment", "/proj/src/notes.md", "on", {"/proj"},
         {"folder:src:/proj/src", "file:notes.md:/proj/src/notes.md"}},
        {"two roots: the root comes first", "/proj/src/notes.md", "on", {"/proj", "/extra"},
         {"rootFolder:proj:/proj", "folder:src:/proj/src", "file:notes.md:/proj/src/notes.md"}},
        {"nested roots: the longer wins", "/proj/pkg/a.txt", "on", {"/proj", "/proj/pkg"},
         {"rootFolder:pkg:/proj/pkg", "file:a.txt:/proj/pkg/a.txt"}},
        {"outside every root: no file-system root", "/tmp/x/y.txt", "on", {"/proj"},
         {"folder:tmp:/tmp", "folder:x:/tmp/x", "file:y.txt:/tmp/x/y.txt"}},
        {"mode last", "/tmp/x/y.txt", "last", {"/proj"}, {"file:y.txt:/tmp/x/y.txt"}},
        {"mode off", "/tmp/x/y.txt", "off", {"/proj"}, {}},
        {"empty roots are not counted", "/proj/src/notes.md", "on", {"/proj", ""},
         {"folder:src:/proj/src", "file:notes.md:/proj/src/notes.md"}},
        {"a root with a trailing separator", "/proj/a.txt", "on", {"/proj/"}, {"file:a.txt:/proj/a.txt"}},
        {"a sibling with the root as prefix is outside", "/projects/a.txt", "on", {"/proj", "/other"},
         {"folder:projects:/projects", "file:a.txt:/projects/a.txt"}},
        {"no file", "", "on", {"/proj"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(computeBreadcrumbSegments(c.file, c.mode, c.roots)), c.segments);
    }
    // The debug text carries the qualified kind and the path, but not the label.
    EXPECT_EQ(computeBreadcrumbSegments("/proj/a.txt", "on", {"/proj"}).first().debugText(),
              "BreadcrumbSegment(BreadcrumbKind.file, /proj/a.txt)");
}

// Runs of digits compare by value, so 2 comes before 10 and x9 before x00010. Letter case and
// leading zeros only break ties: "File" precedes "file", and file01 precedes file1. The last pair
// has numbers too large for a 64-bit integer, so a comparison that converts the digits would fail.
TEST(BreadcrumbModel, NaturalNameOrder) {
    // Each pair sorts first-before-second.
    const std::vector<std::pair<QString, QString>> ordered = {
        {"img2.png", "img10.png"}, {"a.txt", "B.txt"}, {"File", "file"},       {"file01", "file1"},
        {"abc", "abcd"},           {"x9", "x00010"},   {"v2.9a", "v2.10"},      {"n18446744073709551616", "n18446744073709551617"},
    };
    for (const auto &[first, second] : ordered) {
        EXPECT_LT(compareFileNames(first, second), 0) << first.toStdString() << " < " << second.toStdString();
        // The swapped call must give the opposite sign, as sorting needs a consistent order.
        EXPECT_GT(compareFileNames(second, first), 0) << second.toStdString() << " > " << first.toStdString();
    }
    EXPECT_EQ(compareFileNames("same", "same"), 0);
}

TEST(BreadcrumbModel, ListingPutsFoldersFirstAndHidesLitter) {
    QTemporaryDir dir;
    // Each file is closed at the end of its pass and stays behind empty; only its name matters.
    for (const char *name : {"img10.png", "img2.png", "B.txt", "a.txt", ".DS_Store", "Thumbs.db"}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    for (const char *name : {"zeta", ".git", "CVS"}) ASSERT_TRUE(QDir(dir.path()).mkdir(name));
    // A link to a directory has to be listed as a folder, sorted by its own name among the real
    // ones.
    ASSERT_TRUE(QFile::link(dir.filePath("zeta"), dir.filePath("link-to-dir")));
    QStringList names;
    for (const BreadcrumbEntry &e : listBreadcrumbDirectory(dir.path()))
        names << e.name + (e.isDirectory ? "/" : "");
    EXPECT_EQ(names, (QStringList{"link-to-dir/", "zeta/", "a.txt", "B.txt", "img2.png", "img10.png"}));
    // A directory that does not exist yields an empty list, not an error.
    EXPECT_TRUE(listBreadcrumbDirectory(dir.filePath("missing")).isEmpty());
}

TEST(BreadcrumbModel, PickerGeometry) {
    struct Case {
        const char *name;
        std::optional<double> pointer;
        QRectF anchor;
        double w, h;
        BreadcrumbPickerGeometry expected;
    };
    // The width at a window width of 1200, about 285.85. At 900 the same formula gives about
    // 213.9, which is why that case expects the minimum of 240.
    const double wide = (1200 - 8) / 4.17;
    // Expected values are left, width, top, maximum height and arrow position, the last measured
    // from the picker's left edge. The top is the anchor's bottom plus 8: 40 + 22 + 8 = 70. With
    // the pointer at 500 the arrow stops at width - 16, about 269.85, and the picker moves to
    // about 230.15, so the tip still points at 500.
    const QList<Case> cases = {
        {"no pointer", std::nullopt, {100, 40, 60, 22}, 1200, 800, {100, wide, 70, 300, 18}},
        {"pointer", 130.0, {100, 40, 60, 22}, 1200, 800, {100, wide, 70, 300, 30}},
        {"pushed left", std::nullopt, {1000, 40, 60, 22}, 1200, 800, {1192 - wide, wide, 70, 300, 1018 - (1192 - wide)}},
        {"minimum width", std::nullopt, {100, 40, 60, 22}, 900, 800, {100, 240, 70, 300, 18}},
        {"low window", std::nullopt, {100, 40, 60, 22}, 1200, 200, {100, wide, 70, 100, 18}},
        {"pointer past the arrow's reach moves the picker", 500.0, {100, 40, 60, 22}, 1200, 800,
         {100 + 400 - (wide - 16), wide, 70, 300, wide - 16}},
        {"a window too small leaves no negative height", std::nullopt, {100, 40, 60, 22}, 1200, 80, {100, wide, 70, 0, 18}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const BreadcrumbPickerGeometry g = computeBreadcrumbPickerGeometry(c.pointer, c.anchor, c.w, c.h);
        // Compared with a tolerance, because the expected values may be computed in another order
        // of floating-point steps.
        EXPECT_NEAR(g.left, c.expected.left, 1e-9);
        EXPECT_NEAR(g.width, c.expected.width, 1e-9);
        EXPECT_NEAR(g.top, c.expected.top, 1e-9);
        EXPECT_NEAR(g.maxHeight, c.expected.maxHeight, 1e-9);
        EXPECT_NEAR(g.arrowX, c.expected.arrowX, 1e-9);
    }
    // Pins the derived expectations to plain numbers, so that a slip in the formula above does not
    // go unnoticed.
    EXPECT_NEAR(wide, 285.85, 0.01);
    EXPECT_NEAR(1192 - wide, 906.15, 0.01);
}

}  // namespace TL_UNITY_ID
