// The walker's argument vectors against real bash: each accepted line runs in bash with every
// command it names replaced by a function that records the arguments bash passes, and the
// recorded vectors must equal the walker's (a placeholder stands for any run-time text).
#include <gtest/gtest.h>
#include "support/peer_required.h"

#include "utils/bash/bash_security_parse.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Lines written like everyday CI steps, install scripts, RUN lines and hooks. Every command in
// them runs exactly once when each command succeeds (no ||, no else, one-item loops).
const char* const kArgvCorpus[] = {
    "ls -la /tmp",
    "git commit -m 'fix: typo in README' --author=\"A B <a@b.c>\"",
    "echo \"it's\" 'say \"hi\"' a\\'b c\\\\d",
    "grep -rn \"TODO\\|FIXME\" src --include='*.cpp'",
    "npm ci && npm run build -- --mode=production",
    "mkdir -p build && cd build && cmake .. -DCMAKE_BUILD_TYPE=Release",
    "apt-get update && apt-get install -y --no-install-recommends curl ca-certificates",
    "pip install -r requirements.txt; pytest -q tests/ -k 'not slow'",
    "docker build -t app:latest . && docker run --rm -e MODE=test app:latest",
    "VERSION=1.2.3; tar -czf app-$VERSION.tar.gz dist/",
    "NAME=app; echo \"building $NAME v$((1+1))\" > build.log",
    "branch=main; git push origin \"$branch\":refs/heads/$branch",
    "CC=gcc CFLAGS='-O2 -g' make -j4 all",
    "echo \"$HOME/bin:$PATH\" | tr ':' '\\n'",
    "msg=\"v$(git describe --tags)\"; echo \"last: $msg\"",
    "git commit -m \"$(cat <<'EOF'\nfix typo\nEOF\n)\"",
    "cat <<'EOF'\nline $x `y`\nEOF\n",
    "for f in src; do echo \"checking $f\"; done",
    "if test -f package.json; then npm test; fi",
    "(cd docs && make html)",
    "sort -u < /dev/null > sorted.txt 2>/dev/null",
    "find . -name '*.o' -type f -print0 | xargs -0 rm -f",
    "curl -fsSL https://example.com/install.sh -o install.sh && chmod +x install.sh",
    "echo a \\\n  b \\\n  c",
    "printf '%s\\n' \"a  b\" \"\" x",
    "echo \"a\\$b \\\"q\\\" \\\\x \\x\"",
    "sed -i.bak -e 's/foo/bar/g' config.ini",
    "awk -F: '{print $1}' /etc/passwd | head -n 3",
    "x=1; x+=2; echo $x \"$x\"",
    "echo {} {a} x=y -- --flag=\"v w\"",
    "ssh -o StrictHostKeyChecking=no user@host 'uptime'",
    "echo $((3*4)) \"$((1<<4))\"",
    "grep -q x <<< 'a b' && echo found",
    "dir='my dir'; mkdir -p \"$dir/sub\" && touch \"$dir/sub/f\"",
    "echo \"user: $(whoami) on $(hostname)\"",
    "env -i PATH=/usr/bin FOO=bar sh -c 'echo $FOO'",
    "timeout 30 ./run_tests --verbose",
    "git diff --name-only HEAD~1 | grep -E '\\.(c|h)$'",
    "echo 日本語 \"ü\" 'é'",
    "A=1 B=\"two words\" env",
    "printf '%d\\n' $((0x1f)) $((8#17)) $((2#101)) $((010))",
    "echo $(( (1+2) * 3 )) $((-5 / 2)) $((7 % -3)) $((1 ? 2 : 3)) $((2**62)) $((1<<63)) $((~0))",
    "echo \\\"quoted\\\" \\'single\\' \\\\back a\\#b 'c#d' e#f",
    "echo \"tab\tin quotes\" -n x=1 --opt=a=b",
    "echo a;echo b&&echo c|cat",
    "! grep -q x file; echo done",
    "git log --format='%H %an <%ae>' -n 1 -- \"path with spaces/file.txt\"",
    "echo \"$(printf 'a')b\"",
    "x=$(date +%s); echo \"t=$x\"",
    "export A=1 && echo \"$A\"",
    "y=a; y+=\" b\"; echo \"$y\"",
    "for d in build; do mkdir -p \"$d/out\"; done",
    "if grep -q foo bar.txt; then echo found; fi",
    "tr -d '\\r' < /dev/null > out.txt",
};

// Result of one bash run, with one argv per recorder call in the order the calls were written. An
// empty list with an empty error means that bash finished but no recorder wrote anything, while a
// set error means the run itself failed and the list holds nothing.
struct Recorded {
    QList<QStringList> commands;
    QString error;
};

// Runs the line in bash with each name in `names` replaced by a recorder.
Recorded runInBash(const QString& line, const QStringList& names, const QString& dir) {
    const QString out = dir + QStringLiteral("/argv.out");
    // The recorders append with >>, and all corpus lines share this path, so a leftover file would
    // mix the previous line's records into this one.
    QFile::remove(out);
    // Record format: each argument is followed by 0x1f and each call ends with 0x1e, so spaces,
    // newlines and empty arguments survive. "builtin printf" is needed because corpus lines also
    // run printf, whose name is then a recorder function, and a plain call here would recurse into
    // it.
    QString script = QStringLiteral(
        "__rec() { local s= a; for a in \"$@\"; do s+=\"$a\"$'\\x1f'; done; builtin printf '%s\\x1e' \"$s\" >> \"$ARGV_OUT\"; }\n");
    // The name is passed as the first argument, so the record starts with argv[0] as the walker's
    // vector does. A recorder prints nothing to stdout and returns success, so && chains go on and
    // a $(...) around it yields empty text. Functions also shadow builtins: a recorded cd does not
    // change directory.
    for (const QString& n : names) script += n + QStringLiteral("() { __rec ") + n + QStringLiteral(" \"$@\"; }\n");
    script += line + QLatin1Char('\n');
    QProcess p;
    p.setWorkingDirectory(dir);
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ARGV_OUT"), out);
    env.insert(QStringLiteral("HOME"), dir);
    env.remove(QStringLiteral("BASH_ENV"));  // nothing but the line itself may run
    env.remove(QStringLiteral("ENV"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-c"), script});
    Recorded r;
    // False covers a bash that could not be started as well as one still running after 10 seconds.
    if (!p.waitForFinished(10000)) {
        p.kill();
        r.error = QStringLiteral("bash did not finish");
        return r;
    }
    QFile f(out);
    // The file is created by the first recorder call, so failing to open it is reported as no
    // commands rather than as an error.
    if (!f.open(QIODevice::ReadOnly)) return r;
    const QString data = QString::fromUtf8(f.readAll());
    // The last 0x1e leaves an empty tail, which is skipped. No real record is empty, since each
    // holds at least the command name and its separator.
    for (const QString& rec : data.split(QChar(0x1e), Qt::SkipEmptyParts)) {
        // Empty parts must be kept here, because they are real empty arguments. For printf '%s\n'
        // "a  b" "" x the split gives six parts, the fourth being the "" argument and the sixth
        // the tail after the last separator, leaving five words.
        QStringList argv = rec.split(QChar(0x1f));
        argv.removeLast();  // every word ends with the separator
        r.commands << argv;
    }
    return r;
}

// A walker word matches a real one when they are equal, placeholders standing for any text.
bool wordMatches(const QString& walker, const QString& real) {
    if (!bashsec::containsAnyPlaceholder(walker)) return walker == real;
    // The literal part is escaped first so that characters such as . or * in a word match only
    // themselves. The placeholders are then searched for in their escaped form, as that is how
    // they now appear in the pattern.
    QString pattern = QRegularExpression::escape(walker);
    for (const char* ph : {kCmdSubPlaceholder, kTrackedVarPlaceholder})
        pattern.replace(QRegularExpression::escape(QString::fromLatin1(ph)), QStringLiteral(".*"));
    // Anchoring makes the pattern cover the whole word, so literal text around a placeholder must
    // still match. Dot has to match newlines too, since run-time text may span lines. A "v"
    // followed by a placeholder matches plain "v", which is what bash passes when a recorder
    // stands inside the $(...).
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern), QRegularExpression::DotMatchesEverythingOption);
    return re.match(real).hasMatch();
}

bool argvMatches(const QStringList& walker, const QStringList& real) {
    // Equal length keeps the indexing below in range and means a placeholder stands for text
    // within one word, never for extra or missing words.
    if (walker.size() != real.size()) return false;
    for (qsizetype i = 0; i < walker.size(); ++i)
        if (!wordMatches(walker.at(i), real.at(i))) return false;
    return true;
}

}  // namespace

TEST(BashSecurityArgvOracle, WalkerArgvEqualsWhatBashPasses) {
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty()) TL_PEER_MISSING() << "bash not installed";
    // One directory serves as working directory and HOME for all lines, so files made by
    // redirections, such as build.log, stay until the test ends.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Declarations, unset and [[ ]] are not programs bash passes words to.
    const QStringList notPrograms = {"export", "declare", "local", "readonly", "typeset", "unset", "[["};
    int lines = 0, commands = 0;
    for (const char* raw : kArgvCorpus) {
        const QString line = QString::fromUtf8(raw);
        SCOPED_TRACE(line.toStdString());
        const BashSecurityParse parse = parseBashForSecurity(line);
        const auto* simple = std::get_if<BashParseSimple>(&parse);
        // A refused line ends the whole test here, whereas a vector mismatch further down is only
        // recorded and the loop goes on.
        ASSERT_TRUE(simple) << "refused: "
                            << (std::holds_alternative<BashParseTooComplex>(parse)
                                    ? std::get<BashParseTooComplex>(parse).reason.toStdString()
                                    : std::string("too long"));
        QList<QStringList> expected;
        QStringList names;
        for (const auto& cmd : simple->commands) {
            // An empty argv has no first word to look up or replace. Skipped names also get no
            // recorder, so the real builtin runs: in "export A=1 && echo "$A"" the export must
            // take effect for echo to receive 1.
            if (cmd.argv.isEmpty() || notPrograms.contains(cmd.argv.first())) continue;
            expected << cmd.argv;
            // Names are kept unique because one function per name is enough, while expected keeps
            // every call: "echo a;echo b&&echo c|cat" gives four vectors but two names.
            if (!names.contains(cmd.argv.first())) names << cmd.argv.first();
        }
        const Recorded got = runInBash(line, names, dir.path());
        ASSERT_TRUE(got.error.isEmpty()) << got.error.toStdString();
        // Pipeline stages run concurrently, so the recorded order is matched loosely.
        QList<QStringList> pending = got.commands;
        for (const QStringList& want : expected) {
            qsizetype hit = -1;
            for (qsizetype i = 0; i < pending.size() && hit < 0; ++i)
                if (argvMatches(want, pending.at(i))) hit = i;
            EXPECT_GE(hit, 0) << "walker argv not run by bash: [" << want.join(QStringLiteral("|")).toStdString()
                              << "]; bash ran: "
                              << [&] {
                                     QStringList all;
                                     for (const auto& c : got.commands) all << c.join(QStringLiteral("|"));
                                     return all.join(QStringLiteral(" ; ")).toStdString();
                                 }();
            // Each recorded call can satisfy only one expected vector, so a command the walker
            // lists twice must also have run twice.
            if (hit >= 0) pending.removeAt(hit);
        }
        // Only listed names have recorders, so anything left over is an additional or different
        // call of a name the walker did list.
        EXPECT_TRUE(pending.isEmpty()) << "bash ran commands the walker did not list: " << pending.size();
        ++lines;
        commands += int(expected.size());
    }
    std::cout << "[ argv oracle ] " << lines << " lines, " << commands << " commands compared with bash\n";
}

}  // namespace TL_UNITY_ID
