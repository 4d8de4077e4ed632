/*
 * Checks the parts below the manager one by one: the package lists, paths and shell text of the
 * manifest, the probing and ranking of sources, and the reading of archives. The manifest and
 * ranking tests compare plain results with exact values, and one prelude is also run in a real
 * bash. The probe test sets delays in a RouteServer and ranks what the probes measured. The
 * archive tests build their input with the fixture's tarBz2With and writeDeb, then look at both
 * the returned values and the files left on disk.
 */
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QProcess>

#include "services/work_environment/work_environment_archives.h"
#include "services/work_environment/work_environment_manifest.h"
#include "services/work_environment/work_environment_sources.h"
#include "support/coro_test.h"
#include "utils/abort_signal.h"
#include "utils/errors.h"
#include "work_environment_fixture.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;
using namespace std::chrono;

TEST(WorkEnvironmentManifest, CatalogueAndPackageLists) {
    // A fatal check, because front() and back() below are undefined on an empty catalogue.
    ASSERT_EQ(workEnvironmentCatalogue().size(), 17u);
    EXPECT_EQ(workEnvironmentCatalogue().front().key, "python");
    EXPECT_EQ(workEnvironmentCatalogue().back().key, "7z");
    // One fewer than the catalogue: soffice is the component left out.
    EXPECT_EQ(workEnvironmentToolKeys().size(), 16);
    EXPECT_FALSE(workEnvironmentToolKeys().contains("soffice"));
    // One component can answer to more than one command name.
    EXPECT_EQ(workEnvironmentKeysFor("7z"), QStringList({"7z", "7zz"}));
    EXPECT_EQ(workEnvironmentCondaPackagesFor().size(), 13);

    // Installed names compare after normalisation; the requirement text is what goes out.
    const QStringList missing = missingWorkEnvironmentPythonPackages({"pillow", "Python_Docx", "openpyxl", "pandas", "lxml",
                                                                      "defusedxml", "pypdf", "pdfplumber", "reportlab",
                                                                      "pdf2image", "requests", "httpx", "beautifulsoup4"});
    // "pillow" and "Python_Docx" count as installed despite their case and underscore, so of the
    // baseline only markitdown remains. Its extras in brackets are kept because the text goes to
    // the installer as it is.
    EXPECT_EQ(missing, QStringList({"markitdown[docx,pdf,pptx,xlsx]"}));
}

// A root in plain ASCII keeps its own "mamba" folder and ignores the candidates. Otherwise the
// first candidate that is neither empty nor outside ASCII is taken, here "/var/tmp". When none
// qualifies, the result falls back to the folder under the root, non-ASCII as it is.
TEST(WorkEnvironmentManifest, MambaRootPrefixStaysOnAsciiPaths) {
    const QString root = QStringLiteral("/home/张三/.local/share/tl_bin/work_environment");
    // Eight hex digits of the root's SHA-1 keep two roots apart when they share one candidate
    // folder.
    const QString suffix = QString::fromLatin1(QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
    const struct { QString root; QStringList candidates; QString expected; } cases[] = {
        {"/data/we", {"/ignored"}, "/data/we/mamba"},
        {root, {"", "/home/张三", "/var/tmp"}, "/var/tmp/TolvaneEngine/mamba-" + suffix},
        {root, {"/home/张三"}, root + "/mamba"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(workEnvironmentMambaRoot(c.root, c.candidates), c.expected);
    }
}

TEST(WorkEnvironmentManifest, VariablesAndShellPrelude) {
    // A single-quoted shell string cannot contain a single quote, so the text closes the quotes,
    // adds an escaped one and opens them again.
    EXPECT_EQ(workEnvironmentPosixQuote("it's"), "'it'\\''s'");
    const EnvironmentMap vars = workEnvironmentVariables("/r", "/r/mamba", "/usr/bin:/r/bin::/bin");
    // Compares the order of the names too, so a new variable needs its place in this list.
    EXPECT_EQ(vars.names(), QStringList({"PATH", "NODE_PATH", "npm_config_prefix", "VIRTUAL_ENV", "PYTHONUTF8",
                                         "MAMBA_ROOT_PREFIX", "CONDA_PREFIX"}));
    // Our folders first, then the previous entries without the empty one and the duplicate.
    EXPECT_EQ(*vars.value("PATH"), "/r/bin:/r/python/bin:/r/npm/node_modules/.bin:/r/npm/bin:/r/tools/bin:/r/tools/powershell:"
                                   "/r/libreoffice/program:/usr/bin:/bin");
    EXPECT_EQ(*vars.value("VIRTUAL_ENV"), "/r/python");

    const QString prelude = workEnvironmentShellPrelude("/r", vars);
    EXPECT_TRUE(prelude.startsWith("export PATH='/r/bin:/r/python/bin:")) << prelude.toStdString();
    // Our folders stand in single quotes and are taken literally, while "$PATH" stays in double
    // quotes so that the shell expands its own value when the prelude runs.
    EXPECT_TRUE(prelude.contains("/r/libreoffice/program':\"$PATH\"; export NODE_PATH='/r/npm/node_modules'"));
    EXPECT_TRUE(prelude.contains("if [ -z \"$VIRTUAL_ENV\" ]; then export VIRTUAL_ENV='/r/python'; fi"));
    // This part has to come last: the environment's bin folder is put in front of the PATH that
    // the earlier exports have built.
    EXPECT_TRUE(prelude.endsWith("if [ -n \"$VIRTUAL_ENV\" ]; then export PATH=\"$VIRTUAL_ENV/bin:$PATH\"; fi"));
    // With no variables there is nothing to export, and the prelude is empty rather than a
    // fragment.
    EXPECT_EQ(workEnvironmentShellPrelude("/r", {}), "");

    // A shell that already has a virtual environment keeps it, and its bin folder comes first.
    QProcess bash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VIRTUAL_ENV", "/mine");
    bash.setProcessEnvironment(env);
    // ${PATH%%:*} cuts everything from the first colon on and so prints the first PATH entry. The
    // expected "/mine|/mine/bin|1" thus shows the kept environment, its folder in front and
    // PYTHONUTF8 exported.
    bash.start("bash", {"-c", prelude + "; echo \"$VIRTUAL_ENV|${PATH%%:*}|$PYTHONUTF8\""});
    ASSERT_TRUE(bash.waitForFinished(10000));
    EXPECT_EQ(bash.readAllStandardOutput().trimmed(), "/mine|/mine/bin|1");
}

// The ranking works on results made up here, so no clock is involved. A failed probe's time does
// not count: "a" and "b" failed after 5 ms and still come behind "c" with 900 ms.
TEST(WorkEnvironmentSources, RankingPrefersTheOfficialSourceWithin200Ms) {
    auto result = [](const char *id, int ms, bool ok, bool official = false) {
        return SourceProbeResult{{id, id, id, official}, milliseconds(ms), ok};
    };
    auto ids = [](const std::vector<WorkEnvironmentSource> &sources) {
        QStringList out;
        for (const auto &s : sources) out << s.id;
        return out;
    };
    // The fastest mirror answers in 100 ms; the official source is preferred up to 200 ms later.
    const struct { int officialMs; QStringList expected; } cases[] = {
        {250, {"official", "tuna", "ustc"}},
        {300, {"official", "tuna", "ustc"}},
        {350, {"tuna", "official", "ustc"}},
    };
    // The official source trails the 100 ms mirror by 150, 200 and 250 ms. A lead of exactly 200
    // still goes to the official one; at 250 it drops back to its place by time, ahead of ustc
    // with 400 ms.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.officialMs);
        EXPECT_EQ(ids(rankWorkEnvironmentSources({result("official", c.officialMs, true, true), result("tuna", 100, true),
                                                  result("ustc", 400, true)})),
                  c.expected);
    }
    // Unreachable sources go last, in their listed order.
    EXPECT_EQ(ids(rankWorkEnvironmentSources({result("a", 5, false, true), result("b", 5, false), result("c", 900, true)})),
              QStringList({"c", "a", "b"}));
    // The time is shown only for a source that answered; a failed one gets the word for
    // unavailable instead.
    EXPECT_EQ(probeEntryText(result("x", 95, true)), "x 95ms");
    EXPECT_EQ(probeEntryText(result("x", 95, false)), "x 不可用");
}

// Probes against a loopback server whose answers are delayed: the measured times order the
// sources, 404s and empty bodies are not reachable, and a huge body is read only in part.
TEST(WorkEnvironmentSources, ProbesRankByTheServersDelays) {
    RouteServer server;
    WorkEnvironmentSourceSettings settings = WorkEnvironmentSourceSettings::defaults();
    settings.hosts["conda"] = server.base() + "/up";
    settings.hosts["tuna"] = server.base() + "/tuna";
    settings.hosts["ustc"] = server.base() + "/ustc";
    // The official host serves this path directly, while the two mirrors have it below
    // "/anaconda/cloud", as the routes set in the loop show.
    const QString probe = "/conda-forge/noarch/repodata.json.zst";
    QNetworkAccessManager client;
    AbortSignal closed;

    // Both servers share a base delay of 20 ms, so the official one trails by 150 or 250 ms. That
    // leaves 50 ms on either side of the 200 ms limit for the jitter of real timing.
    const struct { int officialDelay; QString first; } cases[] = {{150, "conda-official"}, {250, "conda-tuna"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.officialDelay);
        // A partial answer with status 206 counts as reachable just as 200 does.
        server.set("/up" + probe, {206, "x", 20 + c.officialDelay});
        server.set("/tuna/anaconda/cloud" + probe, {200, QByteArray(300000, 'y'), 20});
        server.set("/ustc/anaconda/cloud" + probe, {404, "gone"});
        const auto results = runTask(probeWorkEnvironmentSources(client, workEnvironmentSources(settings, WorkEnvironmentSourceKind::conda), &closed));
        // The results keep the order of the sources, not of the answers, so index 0 is the
        // official one, 1 is tuna and 2 is ustc. The size is a fatal check because the lines below
        // index into the vector.
        ASSERT_EQ(results.size(), 3u);
        EXPECT_TRUE(results[0].ok);
        EXPECT_TRUE(results[1].ok);
        EXPECT_FALSE(results[2].ok);
        EXPECT_EQ(rankWorkEnvironmentSources(results).front().id, c.first);
        EXPECT_EQ(rankWorkEnvironmentSources(results).back().id, "conda-ustc");
    }
    server.set("/up" + probe, {200, ""});
    // Once the signal is aborted even tuna, whose route still answers 200, is reported as not
    // reachable; the probe returns results instead of throwing.
    closed.abort();
    const auto afterClose = runTask(probeWorkEnvironmentSources(client, workEnvironmentSources(settings, WorkEnvironmentSourceKind::conda), &closed));
    for (const auto &r : afterClose) EXPECT_FALSE(r.ok);
}

TEST(WorkEnvironmentArchives, MicromambaEntryAndDebUnpackStayInside) {
    QTemporaryDir dir;
    const QString archive = dir.filePath("micromamba.tar.bz2");
    writeFile(archive, tarBz2With("bin/micromamba", "#!/bin/sh\n"));
    EXPECT_EQ(readTarBz2Entry(archive, "bin/micromamba", 1024).value_or(""), "#!/bin/sh\n");
    // A missing entry gives an empty optional, not an exception.
    EXPECT_FALSE(readTarBz2Entry(archive, "Library/bin/micromamba.exe", 1024).has_value());

    const QString deb = dir.filePath("evil.deb");
    // The last four entries form a chain. "s" points four levels up to "c" inside the target,
    // which is allowed. By its written path "t" would point to "a/b", but reached through "s" it
    // would lie in "c", and three levels up from there is the temporary folder itself. The file
    // below it would then land outside the target.
    writeDeb(deb, R"([{"name": "./opt/app/ok.txt", "type": "file", "text": "ok"},
                      {"name": "../escape.txt", "type": "file", "text": "x"},
                      {"name": "/abs.txt", "type": "file", "text": "x"},
                      {"name": "./opt/app/../../../up.txt", "type": "file", "text": "x"},
                      {"name": "./opt/app/etc", "type": "symlink", "target": "/etc"},
                      {"name": "./opt/app/sneaky", "type": "symlink", "target": "../../../outside"},
                      {"name": "./opt/app/inner", "type": "symlink", "target": "ok.txt"},
                      {"name": "./opt/app/etc/passwd", "type": "file", "text": "x"},
                      {"name": "./c", "type": "dir"},
                      {"name": "./a/b/c/d/s", "type": "symlink", "target": "../../../../c"},
                      {"name": "./a/b/c/d/s/t", "type": "symlink", "target": "../../.."},
                      {"name": "./a/b/c/d/s/t/escaped.txt", "type": "file", "text": "x"}])");
    // Two levels below the temporary folder, so that entries climbing out would still land where
    // the test can look for them.
    const QString into = dir.filePath("downloads/office-1");
    const DebUnpackReport report = unpackDebBundle(deb, into);
    EXPECT_EQ(readBytes(into + "/opt/app/ok.txt"), "ok");
    // symLinkTarget() returns an absolute path even for a relative link, so the expected side is
    // made absolute too.
    EXPECT_EQ(QFileInfo(into + "/opt/app/inner").symLinkTarget(), QFileInfo(into + "/opt/app/ok.txt").absoluteFilePath());
    // The link to /etc was not created, so the later entry "etc/passwd" goes into an ordinary
    // folder of that name inside the target.
    EXPECT_FALSE(QFileInfo(into + "/opt/app/etc").isSymLink());
    EXPECT_FALSE(QFileInfo(into + "/opt/app/sneaky").exists());
    for (const QString &outside : {dir.filePath("downloads/escape.txt"), dir.filePath("escape.txt"), QString("/abs.txt"),
                                   dir.filePath("up.txt"), dir.filePath("escaped.txt")})
        EXPECT_FALSE(QFileInfo::exists(outside)) << outside.toStdString();
    // The chained links: the second one and the file under it would pass through the first.
    EXPECT_EQ(QFileInfo(into + "/a/b/c/d/s").symLinkTarget(), QFileInfo(into + "/c").absoluteFilePath());
    // The seven are the three file paths that leave the target, the links "etc" and "sneaky", and
    // from the chain "t" and the file below it.
    EXPECT_EQ(report.skipped.size(), 7) << report.skipped.join('\n').toStdString();
    EXPECT_TRUE(report.skipped.contains("evil.deb: ./a/b/c/d/s/t/escaped.txt (路径经过链接)")) << report.skipped.join('\n').toStdString();
}

TEST(WorkEnvironmentArchives, AMicromambaEntryThatDecompressesPastTheBoundIsRefused) {
    // 8 MB of zeros pack into a few hundred bytes: only the decompressed size can be bounded.
    QTemporaryDir dir;
    const QString archive = dir.filePath("micromamba.tar.bz2");
    writeFile(archive, tarBz2With("bin/micromamba", QByteArray(8 << 20, '\0')));
    // The packed file is itself smaller than the 1 MB bound, so a check of the archive's size
    // would let it through.
    ASSERT_LT(QFileInfo(archive).size(), 1 << 20);
    try {
        readTarBz2Entry(archive, "bin/micromamba", 1 << 20);
        // Reached only when nothing was thrown; without it the test would pass although the bound
        // was ignored.
        ADD_FAILURE() << "an entry past the bound was read";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), "安装器归档中的 bin/micromamba 超过 1 MB");
    }
    // The bound is inclusive: an entry of exactly 8 MB is read whole under a bound of 8 MB.
    EXPECT_EQ(readTarBz2Entry(archive, "bin/micromamba", 8 << 20).value_or("").size(), 8 << 20);
}

// The callback runs before an entry is written: its first call lets first.txt through and its
// second throws before second.txt exists.
TEST(WorkEnvironmentArchives, TheCheckpointBetweenEntriesEndsTheUnpack) {
    QTemporaryDir dir;
    const QString deb = dir.filePath("office.deb");
    writeDeb(deb, R"([{"name": "./opt/office/first.txt", "type": "file", "text": "1"},
                      {"name": "./opt/office/second.txt", "type": "file", "text": "2"},
                      {"name": "./opt/office/third.txt", "type": "file", "text": "3"}])");
    const QString into = dir.filePath("office-1");
    int entries = 0;
    const auto stopAtTheSecond = [&] {
        if (++entries == 2) throw StateError("命令超时：office.deb");
    };
    try {
        unpackDebBundle(deb, into, stopAtTheSecond);
        ADD_FAILURE() << "the unpack went on after its checkpoint threw";
    } catch (const StateError &e) {
        // The callback's own exception reaches the caller with its message unchanged, so a timeout
        // raised there can be reported as such.
        EXPECT_EQ(e.message(), "命令超时：office.deb");
    }
    // What was unpacked before the stop stays on disk, so removing a partial folder is left to the
    // caller.
    EXPECT_TRUE(QFileInfo::exists(into + "/opt/office/first.txt"));
    EXPECT_FALSE(QFileInfo::exists(into + "/opt/office/second.txt"));
    EXPECT_FALSE(QFileInfo::exists(into + "/opt/office/third.txt"));
}

}  // namespace TL_UNITY_ID
