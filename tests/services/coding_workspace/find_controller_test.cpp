// Find in files: the results document and its decorations, and the controller driving the real
// ripgrep over a small project folder.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "services/coding_workspace/editor_resolver.h"
#include "services/coding_workspace/find_controller.h"
#include "services/coding_workspace/find_results_format.h"
#include "services/coding_workspace/open_tabs.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

using K = FindDecorationKind;

// Ranges are 0-based offsets into `text` with the end left out: {6, 7} in "three x" is the "x"
// alone. The ranges of one line may be several, empty or reversed.
ResultLine match(qint64 n, const QString &text, std::vector<ResultRange> ranges) { return {n, text, true, std::move(ranges)}; }
ResultLine context(qint64 n, const QString &text) { return {n, text, false, {}}; }

// Empty lines are kept by the split, so entry i here is document line i + 1 and has the same index
// as its entry in `targets`.
QStringList lines(const FormattedResults &r) { return r.text.split(u'\n'); }

// Missing parent folders are made first, so a name such as "sub/b.txt" works. The file is closed
// on return, so a search started next reads all its bytes. A failed ASSERT leaves only this
// helper; the test goes on.
void put(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file that cannot be opened gives empty bytes, the same as an empty file, so compare against
// content that is not empty.
QByteArray get(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Two matching lines hold three ranges, hence the match count of 3 beside them. Targets are
// indexed from 0, while decorations carry document line numbers from 1.
TEST(FindResultsFormat, ContextGapsTargetsAndDecorations) {
    // Hits on lines 3 and 9 of one file at the top of the root, with one line of context.
    const FileMatches file{QStringLiteral("/p/a.txt"),
                           {context(2, "two"), match(3, "three x", {{6, 7}}), context(4, "four"), context(8, "eight"),
                            match(9, "x nine x", {{0, 1}, {7, 8}}), context(10, "ten")},
                           3};
    const FormattedResults r = formatFindResults(QStringLiteral("/p"), {file}, QStringLiteral("2 matches across 1 file"),
                                                 QStringLiteral("Searching for \"x\""), std::nullopt);
    EXPECT_EQ(lines(r), (QStringList{"Searching for \"x\"", "", "a.txt:", "    2  two", "    3: three x", "    4  four",
                                     "    ...", "    8  eight", "    9: x nine x", "   10  ten", "",
                                     "2 matches across 1 file"}));
    // One entry per document line, including those that lead nowhere: title, blank lines, gap and
    // summary hold no target.
    ASSERT_EQ(r.targets.size(), 12u);
    EXPECT_FALSE(r.targets[0]);
    EXPECT_FALSE(r.targets[1]);
    // The file heading leads to the start of its file, and a context line to column 1 of its own
    // line.
    EXPECT_EQ(r.targets[2], (ResultTarget{"/p/a.txt", 1, 1}));
    EXPECT_EQ(r.targets[3], (ResultTarget{"/p/a.txt", 2, 1}));
    EXPECT_EQ(r.targets[4], (ResultTarget{"/p/a.txt", 3, 7}));
    EXPECT_FALSE(r.targets[6]);  // the gap
    EXPECT_EQ(r.targets[8], (ResultTarget{"/p/a.txt", 9, 1}));
    EXPECT_FALSE(r.targets[11]);
    EXPECT_EQ(r.targets[4]->toString(), QStringLiteral("ResultTarget(/p/a.txt:3:7)"));

    // Columns count from 1 with the end left out. The prefix fills columns 1 to 7, so the text
    // starts at column 8 and a range is shifted by 8: {6, 7} becomes 14 to 15, and {7, 8} on the
    // other hit becomes 15 to 16. Entries run in line order, with the line number ahead of the
    // matches; blank lines get none.
    const std::vector<FindDecoration> expected{
        {K::summary, 1, {}, {}},  {K::file, 3, {}, {}},     {K::lineNumber, 4, 1, 8}, {K::context, 4, {}, {}},
        {K::lineNumber, 5, 1, 8}, {K::match, 5, 14, 15},    {K::lineNumber, 6, 1, 8}, {K::context, 6, {}, {}},
        {K::gap, 7, {}, {}},      {K::lineNumber, 8, 1, 8}, {K::context, 8, {}, {}},  {K::lineNumber, 9, 1, 8},
        {K::match, 9, 8, 9},      {K::match, 9, 15, 16},    {K::lineNumber, 10, 1, 8}, {K::context, 10, {}, {}},
        {K::summary, 12, {}, {}}};
    EXPECT_EQ(r.decorations, expected);
    EXPECT_EQ(r.decorations[5].toString(), QStringLiteral("FindDecoration(match, 5, 14, 15)"));
}

// The last path starts with the characters "/p" but is not below that folder, so it must keep its
// full path, as does the file elsewhere. Only "/p/src/b.cpp" is shortened.
TEST(FindResultsFormat, PathsWhereLineGapsPerFileAndEmptyRanges) {
    const std::vector<FileMatches> files{
        {QStringLiteral("/p/src/b.cpp"), {match(7, "b", {{0, 1}}), match(8, "b", {{0, 1}})}, 2},
        {QStringLiteral("/elsewhere/c.cpp"), {match(40, "c", {{2, 2}, {3, 1}})}, 1},
        {QStringLiteral("/prefix-not-a-folder/d"), {match(1, "d", {})}, 1}};
    const FormattedResults r = formatFindResults(QStringLiteral("/p"), files, QString(), QStringLiteral("H"),
                                                 QStringLiteral("Where: src"));
    EXPECT_EQ(lines(r), (QStringList{"H", "Where: src", "", "src/b.cpp:", "    7: b", "    8: b", "", "/elsewhere/c.cpp:",
                                     "   40: c", "", "/prefix-not-a-folder/d:", "    1: d"}));
    // The Where line is decorated as a summary like the title, and pushes everything after it down
    // by one line.
    EXPECT_EQ(r.decorations[1], (FindDecoration{K::summary, 2, {}, {}}));
    // Empty and reversed ranges get no match decoration; the target falls back to the range start.
    for (const FindDecoration &d : r.decorations) EXPECT_FALSE(d.kind == K::match && d.line == 9) << d.toString().toStdString();
    EXPECT_EQ(r.targets[8], (ResultTarget{"/elsewhere/c.cpp", 40, 3}));
    // A hit without ranges has no start to use, so its target is column 1.
    EXPECT_EQ(r.targets[11], (ResultTarget{"/prefix-not-a-folder/d", 1, 1}));
}

// Without a base folder and files, the title and the status text remain, parted by one blank line,
// and `targets` still has an entry for each line.
TEST(FindResultsFormat, ErrorDocumentIsThreeLines) {
    const FormattedResults r = formatFindResults(std::nullopt, {}, QStringLiteral("Nothing to search: open a project or fill in Where"),
                                                 QStringLiteral("Find in Files"), std::nullopt);
    EXPECT_EQ(r.text, QStringLiteral("Find in Files\n\nNothing to search: open a project or fill in Where"));
    EXPECT_EQ(r.targets.size(), 3u);
}

// The words come out in a fixed order, regex first, and no flag at all gives an empty string
// rather than empty brackets.
TEST(FindResultsFormat, FlagsAndSummaries) {
    EXPECT_EQ(describeFindFlags(false, false, false), QString());
    EXPECT_EQ(describeFindFlags(false, true, true), QStringLiteral(" (regex, whole word)"));
    EXPECT_EQ(describeFindFlags(true, true, true), QStringLiteral(" (regex, case sensitive, whole word)"));
    // The summary fields are file count, match count, limit reached, cancelled and error. The
    // third case sets both limit and cancelled, and the limit wins. An error replaces the whole
    // text, and a count of one takes the singular.
    const struct {
        TextSearchSummary summary;
        const char *text;
    } cases[] = {
        {{1, 1, false, false, {}}, "1 match across 1 file"},
        {{3, 12, false, false, {}}, "12 matches across 3 files"},
        {{17, 20000, true, true, {}}, "20000 matches across 17 files (stopped at 20000, refine the search)"},
        {{0, 0, false, true, {}}, "No matches (cancelled)"},
        {{0, 0, false, false, {}}, "No matches"},
        {{0, 0, false, false, QStringLiteral("regex parse error")}, "regex parse error"},
    };
    for (const auto &c : cases) EXPECT_EQ(describeSummary(c.summary), QString::fromUtf8(c.text));
}

namespace {

/// A controller over its own tabs and a project folder with a few files.
struct FindFixture {
    // The order of these members matters: `root` reads `dir`, `roots` reads `root`, and `find` is
    // built on `tabs`, so each must be declared after the one it uses.
    QTemporaryDir dir;
    QString root = dir.path();
    QStringList roots{root};
    OpenTabsNotifier tabs;
    FindController find{tabs};
    std::vector<qint64> seenSequences;

    FindFixture() {
        // The reader looks at the member on each call, so a test can change `roots` after
        // construction and the next read sees it.
        find.setProjectRootsReader([this] { return roots; });
        find.setRgPathReader([]() -> std::optional<QString> {
            const QString rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
            return rg.isEmpty() ? std::nullopt : std::optional(rg);
        });
        // A generation is stored only when it differs from the last one stored: 1, 1, 2 is kept as
        // 1, 2. A step back would be stored too, which lets a test notice it by checking the
        // order.
        QObject::connect(&find, &FindController::stateChanged, [this] {
            if (find.state().results && (seenSequences.empty() || seenSequences.back() != find.state().results->generation))
                seenSequences.push_back(find.state().results->generation);
        });
    }
    QString path(const QString &name) const { return root + u'/' + name; }
    QString status() const { return find.state().results ? find.state().results->statusText : QString(); }
    // Needs results in the state, since they are dereferenced unchecked; `status()` copes without
    // them.
    QString document() const {
        const auto &r = *find.state().results;
        return formatFindResults(r.baseDir, r.fileMatches, r.statusText, r.title, r.whereLine).text;
    }
};

bool haveRg() { return !QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty(); }

}  // namespace

TEST(FindController, EmptyQueryAndNothingToSearch) {
    FindFixture f;
    // ripgrep is looked for first; these searches end before anything runs, so any path will do.
    f.find.setRgPathReader([] { return std::optional<QString>(QStringLiteral("/usr/bin/rg")); });
    // An empty query returns no summary and leaves state, tabs and history as they were.
    EXPECT_FALSE(runTask(f.find.search()));
    EXPECT_EQ(f.find.state().status, FindStatus::idle);
    EXPECT_TRUE(f.tabs.state().tabs.isEmpty());
    EXPECT_TRUE(f.find.queryHistory().isEmpty());

    f.roots.clear();
    f.find.setQuery(QStringLiteral("x"));
    f.find.setWhere(QStringLiteral("no/such/folder"));
    // This search also returns nothing, but unlike the empty query it ends as done, opens the
    // results tab and shows its message as a document. The query is still not remembered.
    EXPECT_FALSE(runTask(f.find.search()));
    EXPECT_EQ(f.find.state().status, FindStatus::done);
    EXPECT_EQ(f.document(), QStringLiteral("Find in Files\n\nNothing to search: open a project or fill in Where"));
    EXPECT_EQ(f.find.state().summary->errorMessage, QStringLiteral("Nothing to search: open a project or fill in Where"));
    ASSERT_EQ(f.tabs.state().tabs.size(), 1);
    EXPECT_EQ(f.tabs.state().tabs[0].id, QStringLiteral("workbench.editor.findResults"));
    EXPECT_TRUE(f.find.queryHistory().isEmpty());

    // There are still no roots, so this search would also have nothing to search; getting the
    // ripgrep message instead shows which check comes first.
    f.find.setRgPathReader([] { return std::nullopt; });
    f.find.setWhere(QString());
    EXPECT_FALSE(runTask(f.find.search()));
    EXPECT_EQ(f.status(), QStringLiteral("ripgrep is not available on this platform"));
    EXPECT_EQ(f.tabs.state().tabs.size(), 1);  // the one results tab, activated again
}

TEST(FindController, SearchStreamsThenSummarisesKeepingTheHeader) {
    if (!haveRg()) TL_PEER_MISSING() << "ripgrep (rg) is not installed";
    FindFixture f;
    put(f.path("a.txt"), "one\nneedle here\nthree\n");
    put(f.path("sub/b.txt"), "needle needle\n");
    put(f.path("c.txt"), "nothing\n");
    f.find.setQuery(QStringLiteral("needle"));
    f.find.toggleWholeWord();
    f.find.setWhere(QStringLiteral("  sub, a.txt  "));
    // The state is checked before the task is run to its end, so `search()` itself must already
    // have set the status and the placeholder text.
    auto task = f.find.search();
    EXPECT_EQ(f.find.state().status, FindStatus::searching);
    EXPECT_EQ(f.status(), QStringLiteral("Searching\u2026"));
    const auto summary = runTask(std::move(task));
    ASSERT_TRUE(summary);
    // One hit in a.txt and two on the single line of sub/b.txt: matches are counted, not lines.
    // c.txt lies outside Where.
    EXPECT_EQ(summary->matchCount, 3);
    EXPECT_EQ(f.find.state().status, FindStatus::done);
    const QString doc = f.document();
    EXPECT_TRUE(doc.startsWith(QStringLiteral("Searching for \"needle\" (whole word)\nWhere: sub, a.txt\n\n"))) << doc.toStdString();
    // The two file blocks are looked for separately, so the test does not depend on which file
    // comes first.
    EXPECT_TRUE(doc.contains(QStringLiteral("sub/b.txt:\n    1: needle needle"))) << doc.toStdString();
    EXPECT_TRUE(doc.contains(QStringLiteral("a.txt:\n    1  one\n    2: needle here\n    3  three"))) << doc.toStdString();
    EXPECT_TRUE(doc.endsWith(QStringLiteral("\n\n3 matches across 2 files")));
    EXPECT_EQ(f.find.whereHistory(), QStringList{QStringLiteral("sub, a.txt")});
    // Sequence numbers only grow.
    EXPECT_TRUE(std::is_sorted(f.seenSequences.begin(), f.seenSequences.end()));
    EXPECT_GE(f.seenSequences.size(), 2u);

    f.find.setQuery(QStringLiteral("absent"));
    // A search that finds nothing still returns a summary, with a count of zero; only a search
    // that could not run returns none.
    EXPECT_EQ(runTask(f.find.search())->matchCount, 0);
    EXPECT_EQ(f.status(), QStringLiteral("No matches"));
}

TEST(FindController, SecondQuickSearchWinsAndTheFirstIsCancelled) {
    if (!haveRg()) TL_PEER_MISSING() << "ripgrep (rg) is not installed";
    FindFixture f;
    for (int i = 0; i < 200; ++i) put(f.path(QStringLiteral("d/f%1.txt").arg(i)), QByteArray("alpha beta\n").repeated(50));
    f.find.setQuery(QStringLiteral("alpha"));
    auto first = f.find.search();
    f.find.setQuery(QStringLiteral("beta"));
    f.find.toggleRegex();
    auto second = f.find.search();
    // Both tasks are run to their end, because the overtaken search must also finish and report
    // itself as cancelled.
    const auto firstSummary = runTask(std::move(first));
    const auto secondSummary = runTask(std::move(second));
    ASSERT_TRUE(firstSummary && secondSummary);
    EXPECT_TRUE(firstSummary->cancelled);
    EXPECT_FALSE(secondSummary->cancelled);
    EXPECT_EQ(secondSummary->matchCount, 200 * 50);
    // The first search must not overwrite the state when it ends, whichever of the two finishes
    // last.
    EXPECT_EQ(f.find.state().summary, secondSummary);
    EXPECT_TRUE(f.document().startsWith(QStringLiteral("Searching for \"beta\" (regex)")));
    // "alpha" also occurs once on each line, so leftover hits of the first search would push this
    // sum above 200 * 50 = 10000.
    qint64 shown = 0;
    for (const FileMatches &file : f.find.state().results->fileMatches) shown += file.matchCount;
    EXPECT_EQ(shown, 200 * 50);  // nothing of the first search mixed in
    // Newest first; a cancelled search keeps its place in the history.
    EXPECT_EQ(f.find.queryHistory(), (QStringList{"beta", "alpha"}));
}

TEST(FindController, CancelEndsDoneWithTheCountsSoFar) {
    if (!haveRg()) TL_PEER_MISSING() << "ripgrep (rg) is not installed";
    FindFixture f;
    for (int i = 0; i < 300; ++i) put(f.path(QStringLiteral("f%1.txt").arg(i)), QByteArray("x\n").repeated(200));
    f.find.setQuery(QStringLiteral("x"));
    auto task = f.find.search();
    // Cancelled straight after the start, with up to 300 * 200 = 60000 matches ahead. How many
    // arrive is not fixed, so only the end of the status text is checked.
    f.find.cancel();
    const auto summary = runTask(std::move(task));
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->cancelled);
    EXPECT_EQ(f.find.state().status, FindStatus::done);
    EXPECT_TRUE(f.status().endsWith(QStringLiteral(" (cancelled)"))) << f.status().toStdString();
}

TEST(FindController, HistoriesShowAndHide) {
    FindFixture f;
    // This program exits at once without output, so each search ends quickly and the test needs no
    // ripgrep.
    f.find.setRgPathReader([] { return std::optional<QString>(QStringLiteral("/bin/true")); });
    for (int i = 0; i < 13; ++i) {
        f.find.setQuery(QStringLiteral("q%1").arg(i));
        runTask(f.find.search());
    }
    f.find.setQuery(QStringLiteral("q5"));
    runTask(f.find.search());
    f.find.setQuery(QStringLiteral("   "));  // blanks are searched but not remembered
    runTask(f.find.search());
    const QStringList &h = f.find.queryHistory();
    // Thirteen queries, q0 to q12, exceed the limit of 12 and push out q0. Searching q5 again
    // moves it to the front instead of adding a second entry, which leaves q1 as the oldest.
    ASSERT_EQ(h.size(), 12);
    EXPECT_EQ(h.first(), QStringLiteral("q5"));
    EXPECT_EQ(h.count(QStringLiteral("q5")), 1);
    EXPECT_FALSE(h.contains(QStringLiteral("q0")));
    EXPECT_EQ(h.last(), QStringLiteral("q1"));

    f.find.show();
    f.find.show();
    EXPECT_TRUE(f.find.state().visible);
    // The tick rises on each `show()`, even when the panel is already visible.
    EXPECT_EQ(f.find.state().focusTick, 2);
    f.find.hide();
    EXPECT_FALSE(f.find.state().visible);
    EXPECT_TRUE(f.find.state().results);  // hiding keeps the results
}

TEST(FindController, ReplaceSkipsDirtyOpenFilesAndReportsStatus) {
    if (!haveRg()) TL_PEER_MISSING() << "ripgrep (rg) is not installed";
    FindFixture f;
    put(f.path("a.txt"), "foo foo\nfoo\n");
    put(f.path("b.txt"), "foo\n");
    put(f.path("open.txt"), "foo\n");
    const TabItem open = EditorResolver::resolveFile(f.path("open.txt"), {});
    f.tabs.openTab(open, true);
    f.tabs.markDirty(open.id, true);
    f.tabs.openTab(EditorResolver::resolveFile(f.path("a.txt"), {}), true);  // open but saved

    f.find.setQuery(QStringLiteral("foo"));
    // Regex is off, so "$1" is plain text and must reach the files unchanged.
    f.find.setReplace(QStringLiteral("bar$1"));
    ASSERT_EQ(runTask(f.find.search())->matchCount, 5);
    // Only files that are both in the results and unsaved are listed; a.txt is open but not dirty,
    // so it is replaced on disk.
    const QStringList dirty = f.find.dirtyOpenFilesInResults();
    EXPECT_EQ(dirty, QStringList{f.path("open.txt")});
    const auto report = runTask(f.find.replaceInResults(QSet<QString>(dirty.begin(), dirty.end())));
    ASSERT_TRUE(report);
    // Three matches in a.txt and one in b.txt; the fifth, in open.txt, is skipped.
    EXPECT_EQ(report->fileCount, 2);
    EXPECT_EQ(report->matchCount, 4);
    EXPECT_EQ(report->skippedFiles, (std::vector<std::pair<QString, QString>>{{f.path("open.txt"), "unsaved changes in editor"}}));
    EXPECT_EQ(f.status(), QStringLiteral("Replaced 4 matches in 2 files (1 skipped)"));
    EXPECT_EQ(get(f.path("a.txt")), QByteArray("bar$1 bar$1\nbar$1\n"));
    EXPECT_EQ(get(f.path("open.txt")), QByteArray("foo\n"));
    EXPECT_EQ(f.find.replaceHistory(), QStringList{QStringLiteral("bar$1")});
    EXPECT_EQ(f.find.state().status, FindStatus::done);

    // The same results again, with the open file saved meanwhile: every file comes back unchanged.
    put(f.path("open.txt"), "saved\n");
    // The stored results still describe "foo", which none of the files holds now, so nothing is
    // written. With an empty skip set the status has no "skipped" part, although the tab is still
    // marked dirty.
    EXPECT_EQ(runTask(f.find.replaceInResults({}))->fileCount, 0);
    EXPECT_EQ(f.status(), QStringLiteral("Replaced 0 matches in 0 files"));
}

}  // namespace TL_UNITY_ID
