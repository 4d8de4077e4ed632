// The ripgrep engine against ripgrep run directly on a generated tree, its failure paths
// (time-out, abort, bad globs) and that a cancelled search leaves no process behind.
#include <gtest/gtest.h>

#include "services/search/ripgrep_search_engine.h"
#include "services/search/rg_binary_manager.h"
#include "services/search/file_search_service.h"
#include "services/search/search_tree.h"
#include "support/coro_test.h"
#include "support/peer_required.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>

#include <sys/stat.h>
#include <sys/time.h>
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

using test::runTask;
using test::SearchTree;

QString rgExe() { return QStandardPaths::findExecutable(QStringLiteral("rg")); }

// The lines sorted and joined, so that a difference prints readably.
std::string setOf(QStringList l) {
    l.sort();
    return l.join(u'\n').toStdString();
}

GrepRequest grepIn(const SearchTree &tree, GrepOutputMode mode, const QString &pattern = QStringLiteral("needle")) {
    GrepRequest r;
    r.cwd = tree.root;
    r.path = tree.root;
    r.pattern = pattern;
    r.outputMode = mode;
    r.headLimit = 0;
    return r;
}

class RipgrepEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (rgExe().isEmpty()) TL_PEER_MISSING() << "rg is not installed";
    }
    RipgrepSearchEngine engine{rgExe()};
    SearchTree tree;
};

TEST_F(RipgrepEngineTest, GlobMatchesRipgrepAndCapsAtHundred) {
    GlobRequest r{tree.root, {}, 100, QStringLiteral("**/*.txt"), tree.root, nullptr};
    const GlobResult got = runTask(engine.glob(r));
    const QStringList direct = tree.rg({"--files", "--glob", "**/*.txt", "--sort=modified", "--no-ignore", "--hidden", "."});
    ASSERT_GT(direct.size(), 100);
    EXPECT_TRUE(got.truncated);
    EXPECT_EQ(got.files, direct.mid(0, 100));
    // Ignored and hidden files are listed: glob passes --no-ignore and --hidden.
    EXPECT_TRUE(direct.contains(QStringLiteral("ignored_dir/hidden.txt")));
    EXPECT_TRUE(direct.contains(QStringLiteral("caf\uFFFD.txt")));
}

TEST_F(RipgrepEngineTest, GlobCasesOfPathAndPattern) {
    // An absolute pattern searches below its literal folder; display paths stay relative to cwd.
    GlobRequest abs{tree.root, {}, 100, tree.path("a/b/**/*.cpp"), tree.root, nullptr};
    EXPECT_EQ(runTask(engine.glob(abs)).files, QStringList{"a/b/c/deep.cpp"});
    // Exclusions drop matching files and whole folders. "**" matches any text, so "**/c/**" would
    // also match below a temporary folder whose random name ends in "c": the glob names b/c.
    GlobRequest excluded{tree.root, {"**/b/c/**", "top.txt"}, 100, QStringLiteral("*.txt"), tree.root, nullptr};
    const GlobResult r = runTask(engine.glob(excluded));
    EXPECT_FALSE(r.files.contains(QStringLiteral("a/b/c/three.txt")));
    EXPECT_FALSE(r.files.contains(QStringLiteral("top.txt")));
    EXPECT_TRUE(r.files.contains(QStringLiteral("a/one.txt"))) << r.files.join(u' ').toStdString();
    // Missing path, empty path: nothing.
    EXPECT_TRUE(runTask(engine.glob(GlobRequest{tree.root, {}, 100, "*", tree.path("missing"), nullptr})).files.isEmpty());
    EXPECT_TRUE(runTask(engine.glob(GlobRequest{tree.root, {}, 100, "*", QString(), nullptr})).files.isEmpty());
    // A broken glob is ripgrep's own error text.
    try {
        runTask(engine.glob(GlobRequest{tree.root, {}, 100, "a/[", tree.root, nullptr}));
        ADD_FAILURE() << "no error";
    } catch (const GrepError &e) {
        EXPECT_TRUE(e.message().contains("error parsing glob")) << e.message().toStdString();
    }
}

TEST_F(RipgrepEngineTest, GrepModesMatchRipgrep) {
    const QStringList vcs{"--hidden", "-g", "!.git"};
    // Files mode: the same set as rg -l, newest first.
    const GrepResult files = runTask(engine.grep(grepIn(tree, GrepOutputMode::filesWithMatches)));
    EXPECT_EQ(setOf(files.filenames), setOf(tree.rg(vcs + QStringList{"-l", "needle", "."})));
    EXPECT_EQ(files.numFiles, files.filenames.size());
    EXPECT_FALSE(files.filenames.contains(QStringLiteral("ignored_dir/hidden.txt")));
    EXPECT_FALSE(files.filenames.contains(QStringLiteral(".git/config")));
    EXPECT_TRUE(files.filenames.contains(QStringLiteral(".hidden/secret.txt")));
    EXPECT_EQ(files.filenames.first(), QStringLiteral("many/f119.txt"));  // newest

    // Count mode: the same per-file counts as rg -c.
    const GrepResult count = runTask(engine.grep(grepIn(tree, GrepOutputMode::count)));
    EXPECT_EQ(setOf(count.content->split(u'\n')), setOf(tree.rg(vcs + QStringList{"-c", "needle", "."})));
    EXPECT_EQ(count.numFiles, count.content->split(u'\n').size());

    // Content mode: the same lines as rg -n.
    // Our "--" lines between non-adjacent lines of a file are not in rg's plain output.
    const GrepResult content = runTask(engine.grep(grepIn(tree, GrepOutputMode::content)));
    QStringList contentLines = content.content->split(u'\n');
    EXPECT_EQ(contentLines.removeAll(QStringLiteral("--")), 1);
    EXPECT_EQ(setOf(contentLines), setOf(tree.rg(vcs + QStringList{"-n", "--no-heading", "needle", "."})));
    EXPECT_TRUE(content.content->contains(QStringLiteral("caf\uFFFD.txt:1:needle latin1 name")));
}

TEST_F(RipgrepEngineTest, ContentSeparatorsContextAndPaging) {
    GrepRequest r = grepIn(tree, GrepOutputMode::content);
    r.path = tree.path("a");
    r.glob = QStringLiteral("one.txt");
    EXPECT_EQ(*runTask(engine.grep(r)).content, QStringLiteral("a/one.txt:1:needle one\n--\na/one.txt:4:needle again"));
    r.contextBefore = 1;
    EXPECT_EQ(*runTask(engine.grep(r)).content,
              QStringLiteral("a/one.txt:1:needle one\n--\na/one.txt-3-filler\na/one.txt:4:needle again"));
    r.contextBefore = 0;
    r.showLineNumbers = false;
    EXPECT_EQ(*runTask(engine.grep(r)).content, QStringLiteral("a/one.txt:needle one\n--\na/one.txt:needle again"));

    // Paging: offset 10, limit 5 over the 120 files of many/.
    GrepRequest files = grepIn(tree, GrepOutputMode::filesWithMatches);
    files.path = tree.path("many");
    files.offset = 10;
    files.headLimit = 5;
    const GrepResult page = runTask(engine.grep(files));
    EXPECT_EQ(page.filenames, (QStringList{"many/f109.txt", "many/f108.txt", "many/f107.txt", "many/f106.txt", "many/f105.txt"}));
    EXPECT_EQ(page.appliedLimit, 5);
    EXPECT_EQ(page.appliedOffset, 10);
    files.headLimit.reset();
    files.offset = 0;
    const GrepResult deflt = runTask(engine.grep(files));
    EXPECT_EQ(deflt.numFiles, 120);
    EXPECT_FALSE(deflt.appliedLimit);
}

TEST_F(RipgrepEngineTest, ContentStopsRipgrepOnceThePageIsFull) {
    // 500 files with a match each, 100 of them excluded: their JSON output (about 250 KB) does
    // not fit under this engine's cap of 100 KB. Ripgrep may list the excluded folder first, so
    // its output alone (about 50 KB) leaves room under the cap for a page of kept lines.
    QTemporaryDir dir;
    for (const auto &[folder, count] : {std::pair{QStringLiteral("keep"), 400}, std::pair{QStringLiteral("skip"), 100}}) {
        QDir().mkpath(dir.filePath(folder));
        for (int i = 0; i < count; ++i) {
            QFile f(dir.filePath(QStringLiteral("%1/f%2.txt").arg(folder).arg(i, 3, 10, QLatin1Char('0'))));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("needle " + QByteArray::number(i) + "\n");
        }
    }
    RipgrepSearchEngine capped(rgExe(), std::chrono::seconds(20), 100 * 1024);
    GrepRequest r;
    r.cwd = r.path = QDir(dir.path()).canonicalPath();
    r.pattern = QStringLiteral("needle");
    r.outputMode = GrepOutputMode::content;
    r.excludeGlobs = {QStringLiteral("**/skip/**")};
    r.headLimit = 0;  // every line: the whole output is read, and it is too much
    EXPECT_THROW(runTask(capped.grep(r)), GrepError);

    // A page is read only until it is full (and one line more), from kept files only.
    r.headLimit = 5;
    r.offset = 3;
    const GrepResult page = runTask(capped.grep(r));
    EXPECT_EQ(page.numLines, 5);
    EXPECT_EQ(page.appliedLimit, 5);
    const QRegularExpression keptLine(QStringLiteral("^keep/f\\d{3}\\.txt:1:needle \\d+$"));
    for (const QString &line : page.content->split(u'\n')) EXPECT_TRUE(keptLine.match(line).hasMatch()) << line.toStdString();
}

TEST_F(RipgrepEngineTest, ContentLinesPastFiveHundredBytesOfUtf8AreOmitted) {
    // The limit counts UTF-8 bytes; a line that is not UTF-8 counts as shown, each bad byte
    // replaced by a three-byte replacement character.
    const struct {
        const char *name;
        QByteArray line;
        QString shown;
    } cases[] = {
        {"ascii500", "needle" + QByteArray(494, 'x'), QStringLiteral("needle") + QString(494, u'x')},
        {"ascii501", "needle" + QByteArray(495, 'x'), QStringLiteral("[Omitted long matching line]")},
        {"accents500", "needle" + QByteArray("\xc3\xa9").repeated(247), QStringLiteral("needle") + QString(247, u'\u00e9')},
        {"accents502", "needle" + QByteArray("\xc3\xa9").repeated(248), QStringLiteral("[Omitted long matching line]")},
        {"latin1short", "needle caf\xe9", QStringLiteral("needle caf\uFFFD")},
        {"latin1long", "needle" + QByteArray(170, '\xe9'), QStringLiteral("[Omitted long matching line]")},
    };
    QTemporaryDir dir;
    for (const auto &c : cases) {
        QFile f(dir.filePath(QLatin1String(c.name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.line + "\n");
    }
    GrepRequest r;
    r.cwd = r.path = QDir(dir.path()).canonicalPath();
    r.pattern = QStringLiteral("needle");
    r.outputMode = GrepOutputMode::content;
    r.headLimit = 0;
    const QStringList lines = runTask(engine.grep(r)).content->split(u'\n');
    for (const auto &c : cases)
        EXPECT_TRUE(lines.contains(QLatin1String(c.name) + QStringLiteral(":1:") + c.shown)) << c.name;
    EXPECT_EQ(lines.size(), int(std::size(cases)));
}

TEST_F(RipgrepEngineTest, LongFileListsKeepTheirPageOrderAndCounts) {
    // Enough files for ripgrep's list to arrive in many pieces and be dated in several batches:
    // the page is the newest files, equal times by path, whatever order ripgrep found them in;
    // an excluded folder's newer files are not in it.
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    struct Dated {
        qint64 time;
        QString rel;
    };
    std::vector<Dated> kept;
    for (int i = 0; i < 1300; ++i) {
        const bool skipped = i >= 1200;
        const QString rel = skipped ? QStringLiteral("skip/f%1.txt").arg(i) : QStringLiteral("d%1/f%2.txt").arg(i % 12).arg(i);
        const QString path = root + u'/' + rel;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("needle\nfiller\nneedle again\n");
        f.close();
        const qint64 time = 1700000000 + (skipped ? 1000 : i % 40) * 10;  // many files share a time
        struct timeval times[2] = {{time_t(time), 0}, {time_t(time), 0}};
        ASSERT_EQ(::utimes(path.toLocal8Bit().constData(), times), 0);
        if (!skipped) kept.push_back({time, rel});
    }
    std::sort(kept.begin(), kept.end(), [](const Dated &a, const Dated &b) { return a.time != b.time ? a.time > b.time : a.rel < b.rel; });
    QStringList order;
    for (const Dated &d : kept) order << d.rel;

    GrepRequest r;
    r.cwd = r.path = root;
    r.pattern = QStringLiteral("needle");
    r.outputMode = GrepOutputMode::filesWithMatches;
    r.excludeGlobs = {QStringLiteral("**/skip/**")};
    const GrepResult page = runTask(engine.grep(r));
    EXPECT_EQ(page.filenames, order.mid(0, int(kDefaultHeadLimit)));
    EXPECT_EQ(page.appliedLimit, kDefaultHeadLimit);

    r.outputMode = GrepOutputMode::count;
    r.headLimit = 0;
    const GrepResult counts = runTask(engine.grep(r));
    EXPECT_EQ(counts.numFiles, 1200);
    EXPECT_EQ(counts.numMatches, 2400);
    EXPECT_EQ(*counts.content, order.join(QStringLiteral(":2\n")) + QStringLiteral(":2"));
}

TEST_F(RipgrepEngineTest, SingleFileDashPatternCaseAndAge) {
    GrepRequest r = grepIn(tree, GrepOutputMode::count);
    r.path = tree.path("a/b/c/three.txt");
    EXPECT_EQ(*runTask(engine.grep(r)).content, QStringLiteral("a/b/c/three.txt:1"));
    r.caseInsensitive = true;
    EXPECT_EQ(runTask(engine.grep(r)).numMatches, 2);

    GrepRequest dash = grepIn(tree, GrepOutputMode::filesWithMatches, QStringLiteral("-starts"));
    EXPECT_EQ(runTask(engine.grep(dash)).filenames, QStringList{"-dash.txt"});

    // Every file of the tree is dated in 2023: a one-day window finds nothing.
    GrepRequest fresh = grepIn(tree, GrepOutputMode::filesWithMatches);
    fresh.modifiedWithin = std::chrono::hours(24);
    EXPECT_EQ(runTask(engine.grep(fresh)).numFiles, 0);

    // A bad pattern is ripgrep's error text.
    EXPECT_THROW(runTask(engine.grep(grepIn(tree, GrepOutputMode::content, QStringLiteral("(unclosed")))), GrepError);
}

bool anyProcessMentions(const QByteArray &needle) {
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile f(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) return true;
    }
    return false;
}

TEST_F(RipgrepEngineTest, AbortAndTimeOutKillRipgrep) {
    // ripgrep blocks on opening a FIFO with no writer, so only a kill ends the run.
    const QString fifo = tree.path("blocked.fifo");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    GrepRequest r = grepIn(tree, GrepOutputMode::content);
    r.path = fifo;
    r.signal = makeAbortSignal();
    QTimer::singleShot(200, [s = r.signal] { s->abort(); });
    const GrepResult aborted = runTask(engine.grep(r));
    EXPECT_EQ(aborted.content, QString());
    EXPECT_FALSE(anyProcessMentions(fifo.toLocal8Bit()));

    RipgrepSearchEngine quick(rgExe(), std::chrono::milliseconds(200));
    r.signal = nullptr;
    try {
        runTask(quick.grep(r));
        ADD_FAILURE() << "no time-out";
    } catch (const GrepError &e) {
        EXPECT_TRUE(e.message().startsWith("Ripgrep search timed out.")) << e.message().toStdString();
    }
    EXPECT_FALSE(anyProcessMentions(fifo.toLocal8Bit()));
}

TEST_F(RipgrepEngineTest, GrepBuildsTheDocumentedArguments) {
    GrepRequest r;
    r.pattern = QStringLiteral("-x");
    r.outputMode = GrepOutputMode::content;
    r.multiline = true;
    r.caseInsensitive = true;
    r.contextBefore = 2;
    r.type = QStringLiteral("py");
    const QStringList args = RipgrepSearchEngine::buildArgs(r, {"*.py"}, false);
    EXPECT_EQ(args, (QStringList{"--hidden", "--glob", "!.git", "--glob", "!.svn", "--glob", "!.hg", "--glob", "!.bzr",
                                 "--glob", "!.jj", "--glob", "!.sl", "--max-columns", "500", "-U", "--multiline-dotall",
                                 "-i", "--json", "-n", "-B", "2", "--type", "py", "--glob", "*.py", "-e", "-x"}));
    EXPECT_EQ(RipgrepSearchEngine::dropLastLine(QStringLiteral("a\nb\nhalf")), QStringLiteral("a\nb"));
    EXPECT_EQ(RipgrepSearchEngine::dropLastLine(QStringLiteral("only")), QString());
}

TEST(RgBinaryManager, PicksTheEngineOnce) {
    RgBinaryManager manager;
    EXPECT_FALSE(manager.createEngine()->usesRipgrep());  // before ensureReady: built-in
    runTask(manager.ensureReady());
    if (rgExe().isEmpty()) {
        EXPECT_FALSE(manager.rgPath());  // without rg the built-in engine stays
        if (tl::test::peersRequired()) ADD_FAILURE() << "rg is not installed (TL_REQUIRE_PEERS=1)";
        return;
    }
    ASSERT_TRUE(manager.rgPath());
    EXPECT_FALSE(manager.rgVersion().isEmpty());
    EXPECT_TRUE(manager.createEngine()->usesRipgrep());
    EXPECT_FALSE(runTask(RgBinaryManager::verify(QStringLiteral("/bin/true"))));  // prints no "ripgrep "
    EXPECT_EQ(RgBinaryManager::sha256Bytes("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
