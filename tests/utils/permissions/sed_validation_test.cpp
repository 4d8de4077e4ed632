#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "utils/permissions/sed_validation.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

struct SandboxRun {
    bool refused = false;  // sed's own sandbox refused an e, r or w command
    bool ok = false;       // sed ran the script successfully
    QString stderrText;
};

// Runs the real GNU sed in sandbox mode with the given arguments, in a folder holding the
// files the table names, with empty standard input.
SandboxRun runSandboxedSed(const QStringList &args, const QString &dir) {
    QProcess sed;
    sed.setWorkingDirectory(dir);
    sed.setStandardInputFile(QProcess::nullDevice());
    sed.start(QStringLiteral("sed"), QStringList{QStringLiteral("--sandbox")} + args);
    SandboxRun run;
    if (!sed.waitForFinished(10000)) return run;
    run.stderrText = QString::fromUtf8(sed.readAllStandardError());
    run.refused = run.stderrText.contains(QStringLiteral("disabled in sandbox mode"));
    run.ok = sed.exitStatus() == QProcess::NormalExit && sed.exitCode() == 0;
    return run;
}

}  // namespace

TEST(SedValidation, AgreesWithGnuSedSandboxRefusals) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char *name : {"f", "a.txt"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("abc\nxyz\n");
    }
    const struct {
        QStringList args;
        bool allowedRead;   // file writes not allowed
        bool allowedWrite;  // file writes allowed (acceptEdits)
    } cases[] = {
        // line printing
        {{"-n", "1p", "f"}, true, false},
        {{"-n", "1,5p", "f"}, true, false},
        {{"-n", "p;2p", "f"}, true, false},
        {{"--quiet", "-E", "2p", "f"}, true, false},
        {{"-nE", "2p", "f"}, true, false},
        {{"-n", "--", "1p", "f"}, true, false},
        {{"1p", "f"}, false, false},
        {{"-n", "$p", "f"}, false, false},
        {{"-n", "/foo/p", "f"}, false, false},
        {{"-n", "0~2p", "f"}, false, false},
        {{"-n", "1!p", "f"}, false, false},
        {{"-n", "1p # note", "f"}, false, false},
        {{"-n", "-e", "1p", "f"}, false, false},
        {{"-ne", "1p", "f"}, false, false},
        // substitution
        {{"s/a/b/g"}, true, true},
        {{"-E", "s/(x)+/y/2"}, true, true},
        {{"s/a/b/I"}, true, true},
        {{"--posix", "s/a/b/"}, true, true},
        {{"s/a/b/g", "f"}, false, true},
        {{"-i", "s/a/b/", "f"}, false, true},
        {{"-i", "-E", "s/x/y/", "a.txt"}, false, true},
        {{"--in-place=.bak", "s/a/b/", "f"}, false, false},
        {{"-s", "s/a/b/", "f"}, false, false},
        {{"s#a#b#"}, false, false},
        {{"s/a/b/;p"}, false, false},
        {{"s/a\\/b/c/"}, false, false},
        {{"s/\u00e4/b/"}, false, false},
        {{"y/abc/xyz/"}, false, false},
        {{"1d"}, false, false},
        {{"s/a/b/", "-e", "p"}, false, false},
        // what the sandbox itself refuses: writes, reads of other files, execution
        {{"-n", "1p;w out", "f"}, false, false},
        {{"s/a/b/w out"}, false, false},
        {{"s/a/b/w /dev/stdout", "f"}, false, false},
        {{"s/a/b/e"}, false, false},
        {{"-z", "s/x/y/e", "f"}, false, false},
        {{"e ls"}, false, false},
        {{"1e date", "f"}, false, false},
        {{"r /etc/passwd", "f"}, false, false},
        {{"R f", "f"}, false, false},
        {{"W out", "f"}, false, false},
        {{"1w out", "f"}, false, false},
        {{"/a/w out", "f"}, false, false},
        {{"-i", "s/a/b/w f.bak", "f"}, false, false},
        {{"-n", "-ew", "x"}, false, false},
        {{"--expression=w x", "f"}, false, false},
    };
    int sandboxRefusals = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const QStringList argv = QStringList{QStringLiteral("sed")} + c.args;
        const bool ours = sedCommandIsAllowedByAllowlist(argv);
        const bool oursWrite = sedCommandIsAllowedByAllowlist(argv, true);
        EXPECT_EQ(ours, c.allowedRead);
        EXPECT_EQ(oursWrite, c.allowedWrite);
        const SandboxRun real = runSandboxedSed(c.args, dir.path());
        if (real.refused) {
            ++sandboxRefusals;
            EXPECT_FALSE(ours || oursWrite) << "sed's sandbox refuses what we allow";
        }
        if (ours || oursWrite) {
            EXPECT_TRUE(real.ok) << "sed fails on an allowed script: " << real.stderrText.toStdString();
        }
    }
    EXPECT_GE(sandboxRefusals, 14);  // the table really exercises the sandbox
}

TEST(SedValidation, DangerousFlagCombinationRaises) {
    for (const char *arg : {"-ew", "-eW", "-ee", "-we", "-wE"}) {
        SCOPED_TRACE(arg);
        try {
            extractSedExpressions({"-n", arg, "x"});
            ADD_FAILURE() << "no exception";
        } catch (const SedValidationException &e) {
            EXPECT_EQ(e.toString(), "SedValidationException: dangerous flag combination");
        }
    }
    EXPECT_EQ(extractSedExpressions({"-n", "-e", "1p", "--expression=2p", "-e=3p", "f"}),
              QStringList({"1p", "2p", "3p"}));
    EXPECT_EQ(extractSedExpressions({"-n", "1p", "f", "g"}), QStringList({"1p"}));
    EXPECT_EQ(extractSedExpressions({"-n", "-e"}), QStringList());
}

TEST(SedValidation, FileArgumentsAndFlagBundles) {
    EXPECT_FALSE(sedHasFileArgs({"s/a/b/"}));
    EXPECT_TRUE(sedHasFileArgs({"s/a/b/", "f", "g"}));
    EXPECT_TRUE(sedHasFileArgs({"-e", "p", "f"}));
    EXPECT_FALSE(sedHasFileArgs({"-e", "p"}));
    EXPECT_EQ(flagsOf({"-n", "--", "-E", "x", "--posix"}), QStringList({"-n", "-E", "--posix"}));
    EXPECT_TRUE(validateFlagsAgainstAllowlist({"-nE", "--posix"}, {"-n", "-E", "--posix"}));
    EXPECT_FALSE(validateFlagsAgainstAllowlist({"-ni"}, {"-n", "-E"}));
    EXPECT_FALSE(validateFlagsAgainstAllowlist({"--posi"}, {"--posix"}));
}

TEST(SedValidation, DangerousOperationsInExpressions) {
    const struct {
        QString expression;
        bool dangerous;
    } cases[] = {
        {"", false},
        {"s/a/b/g", false},
        {"3,7p", false},
        {"s#a#b#", false},  // a "#" right after "s" is tolerated here; the allowlist refuses it as no "s/"
        {"p # c", true},
        {"s/a/b/\u00e9", true},
        {"{p}", true},
        {"1p\n2p", true},
        {"$!N", true},
        {"1~3p", true},
        {",5p", true},
        {"1,+3p", true},
        {"s\\a\\b\\", true},
        {"s|a\\|b|c|", true},
        {"s/a/b/ w x", true},
        {"s/a/b/c/", true},
        {"s/a/b/gw", true},
        {"w out", true},
        {"5 w out", true},
        {"1,$ w out", true},
        {"e", true},
        {"$ e ls", true},
        {"y/a/w/", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression.toStdString());
        EXPECT_EQ(containsDangerousOperations(c.expression), c.dangerous);
    }
}

}  // namespace TL_UNITY_ID
