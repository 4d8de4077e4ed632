/*
 * Runs the path checks for shell commands against a real folder tree and compares the verdict,
 * message, blocked path and suggestions with expected values. A fixture builds the tree and a
 * permission context with one working directory and the bundled rules; each test that needs
 * another mode or other rules changes a copy of that context. The large table covers redirections,
 * reads, writes, removals and sed, so a change in wording or in the order of the checks shows up
 * there. The later tests stack allow and deny rules on removals and redirections, then feed
 * tokenized segments straight to the helper that detects directory changes.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "utils/host_platform.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/bundled_default_rules.h"
#include "utils/permissions/tl_permission_context.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {


// Begins with the quote that closes the path. The expected text opens the quote and adds the path
// first, so "'/" plus this ending reads as '/' followed by the explanation.
const QString kDangerousRemovalTail = QStringLiteral(
    "'\n\nThis command would remove a critical system directory. This requires explicit approval and cannot be "
    "auto-allowed by permission rules.");

// Worded apart from the system-directory ending, so a row also proves which removal check
// answered. "rm -rf /" must end with the other text, while "rm -r .." run from work must end with
// this one.
const QString kWorkingDirRemovalTail = QStringLiteral(
    "'\n\nThis command would remove a working directory of this session. This requires explicit approval and cannot "
    "be auto-allowed by permission rules.");

// These builders produce the exact update values a result should carry. Suggestions are compared
// as whole lists, so their order in a table row matters: the directory suggestion comes before the
// mode change.
PermissionUpdate suggestAcceptEdits() { return SetModeUpdate{SessionSource{}, PermissionMode::acceptEdits}; }
PermissionUpdate suggestSessionDirs(const QStringList &dirs) { return AddSessionDirectoriesUpdate{dirs}; }
// Packs the patterns into one update, one Read rule per pattern in the order given. A read through
// base/outlink needs two patterns, first for the link's own folder and then for base/outside,
// which it resolves to.
PermissionUpdate suggestReadRules(const QStringList &contents) {
    // The rule list starts empty and is filled below; source and behaviour apply to the update as
    // a whole, so they are set once here.
    AddRulesUpdate update{SessionSource{}, QStringLiteral("allow"), {}};
    for (const QString &c : contents) update.rules.append(PermissionRule{QStringLiteral("Read"), c});
    return update;
}

// base/work (cwd, the working directory, with sub/ and a.txt), base/outside/notes.txt, and
// base/outlink -> base/outside; every session carries the bundled rules.
class BashPathValidationTest : public ::testing::Test {
protected:
    // Runs before each test, so no test sees files or settings left by another. A failed ASSERT
    // here also keeps the test body from running on a half-built tree.
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // The system's temporary folder may itself be reached through a link. Expected messages
        // are built from this string, so it has to be the resolved form or they could differ from
        // paths the checks have resolved.
        base = QDir(tmp.path()).canonicalPath();
        QDir d(base);
        ASSERT_TRUE(d.mkpath("work/sub") && d.mkpath("outside"));
        for (const char *f : {"work/a.txt", "outside/notes.txt"}) {
            // Opening for writing is enough to create an empty file; the destructor closes it at
            // the end of each turn. The checks look at where a path leads, so contents are not
            // needed.
            QFile file(p(f));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // Gives a second name for base/outside. The outlink row relies on it to show that the
        // message keeps the path as typed while the suggested rules cover both the typed and the
        // resolved folder.
        ASSERT_TRUE(QFile::link(p("outside"), p("outlink")));
        work = p("work");
        home = HostPlatform::homeDir();
        // Only work is allowed. The folders outside and outlink are its siblings under the same
        // base, so a path there is a genuine miss although it shares a long prefix with work.
        ctx.workingDirs = WorkingDirSet({work});
        // The row that reads ~/.ssh/id_rsa expects a denial from a bundled rule, so without this
        // assignment that row would lose its source.
        ctx.rules.bundled = bundledDefaultRules();
    }
    // Resolves against base, not against work: p("outside/log") is beyond the working directory,
    // while a plain "out.txt" inside a command is taken from work.
    QString p(const QString &rel) const { return base + "/" + rel; }
    // The text for a path outside the working directories. The phrase holds the verb and its
    // preposition, such as "concatenate files from", because it is followed directly by "the
    // allowed working directories".
    QString blockedMessage(const QString &name, const QString &path, const QString &phrase) const {
        return name + " in '" + path + "' was blocked. For security, the app may only " + phrase +
               " the allowed working directories for this session: '" + work + "'.";
    }
    // A write inside the working directories that the mode asks about is not called outside.
    static QString insideMessage(const QString &subject, const QString &path) {
        // The subject brings its own preposition, "mkdir in" or "Output redirection to", so one
        // text serves commands and redirections alike. It names no working directory, which is why
        // the helper can be static.
        return subject + " '" + path +
               "' needs approval: the path is inside the allowed working directories, but the current permission mode "
               "asks before each write.";
    }
    // Redirections outside the working directories have a sentence of their own instead of the one
    // used for commands, so they need a separate builder. The list at the end holds one entry
    // because the fixture sets one directory.
    QString redirectMessage(const QString &path) const {
        return "Output redirection to '" + path +
               "' was blocked. For security, the app may only write to files in the allowed working directories "
               "for this session: '" + work + "'.";
    }

    // No dash in the folder's name: sed's check reads "-e" followed by w, W or e anywhere in its
    // joined arguments, paths included, and a random "…-eW…" would change a case's verdict.
    QTemporaryDir tmp{QDir::tempPath() + QStringLiteral("/bash_paths_XXXXXX")};
    // Filled in by SetUp. The context that follows serves as a template: the tests copy it before
    // setting a mode or rules.
    QString base, work, home;
    TlPermissionContext ctx;
};

}  // namespace

// Checks each row in full, message and suggestions included, because the order of the checks
// decides which of several possible answers a command gets. For example, "cd sub && rm x" is
// answered by the rule on changing directories and carries no blocked path.
TEST_F(BashPathValidationTest, VerdictsMessagesAndSuggestions) {
    // Expected for "mv -f a b". The flag alone brings the question, before any path is judged, so
    // that row has no blocked path; "mv a b" in acceptEdits passes.
    const QString flagsMessage =
        "mv with flags requires manual approval to ensure path safety. For security, commands like "
        "--target-directory=PATH can bypass path validation.";
    // The mode is part of the row because the same command can change its answer: "mkdir newdir"
    // asks in defaultMode and passes in acceptEdits. Rows already in acceptEdits never suggest
    // switching to it. Empty braces in the third place of an expected value mean no blocked path,
    // and in the fourth no suggestions. Commands are QString, not plain literals, since many are
    // joined with paths known only at run time.
    const struct {
        QString command;
        PermissionMode mode;
        BashPathResult expected;
    } cases[] = {
        // output redirections
        {"echo hi > out.txt", PermissionMode::defaultMode,
         {BashPathVerdict::ask, insideMessage("Output redirection to", work + "/out.txt"), work + "/out.txt",
          {suggestSessionDirs({work}), suggestAcceptEdits()}}},
        {"echo hi > new/deeper/out.txt", PermissionMode::defaultMode,
         {BashPathVerdict::ask, insideMessage("Output redirection to", work + "/new/deeper/out.txt"),
          work + "/new/deeper/out.txt", {suggestSessionDirs({work + "/new/deeper"}), suggestAcceptEdits()}}},
        {"echo hi > new/deeper/out.txt", PermissionMode::acceptEdits, BashPathResult::passthrough()},
        {"echo hi > out.txt", PermissionMode::acceptEdits, BashPathResult::passthrough()},
        {"echo hi > /dev/null", PermissionMode::defaultMode, BashPathResult::passthrough()},
        {"echo hi 2>/dev/null >> " + p("outside/log"), PermissionMode::acceptEdits,
         {BashPathVerdict::ask, redirectMessage(p("outside/log")), p("outside/log"), {suggestSessionDirs({p("outside")})}}},
        {"cat a.txt > $OUT", PermissionMode::defaultMode, {BashPathVerdict::ask, "Shell expansion syntax in paths requires manual approval", {}, {}}},
        {"echo x > .git/config", PermissionMode::acceptEdits,
         {BashPathVerdict::ask, "Sensitive location (" + work + "/.git/config is protected by the dangerous-paths list) — review "
                  "carefully before approving.",
          work + "/.git/config", {suggestSessionDirs({work + "/.git"})}}},
        {"cd sub && echo x > f", PermissionMode::acceptEdits,
         {BashPathVerdict::ask, "Commands that change directories and write via output redirection require explicit approval to "
                  "ensure paths are evaluated correctly.", {}, {}}},
        {"cd " + work + " && echo x > f", PermissionMode::acceptEdits, BashPathResult::passthrough()},
        // syntax that is refused before anything else
        {"diff <(ls a) <(ls b)", PermissionMode::acceptEdits,
         {BashPathVerdict::ask, "Process substitution (>(...) or <(...)) can execute arbitrary commands and requires manual "
                  "approval", {}, {}}},
        {"tee >(cat) < a.txt", PermissionMode::acceptEdits,
         {BashPathVerdict::ask, "Process substitution (>(...) or <(...)) can execute arbitrary commands and requires manual "
                  "approval", {}, {}}},
        {"echo 'unterminated", PermissionMode::acceptEdits,
         {BashPathVerdict::ask, "Command could not be parsed for path validation — manual approval required", {}, {}}},
        // reads outside the working directories, through a link too
        {"cat " + p("outside/notes.txt"), PermissionMode::defaultMode,
         {BashPathVerdict::ask, blockedMessage("cat", p("outside/notes.txt"), "concatenate files from"), p("outside/notes.txt"),
          {suggestReadRules({p("outside") + "/**"})}}},
        {"cat " + p("outlink/notes.txt"), PermissionMode::defaultMode,
         {BashPathVerdict::ask, blockedMessage("cat", p("outlink/notes.txt"), "concatenate files from"), p("outlink/notes.txt"),
          {suggestReadRules({p("outlink") + "/**", p("outside") + "/**"})}}},
        {"ls && timeout 5 cat a.txt " + p("outside/notes.txt") + " | grep x", PermissionMode::defaultMode,
         {BashPathVerdict::ask, blockedMessage("cat", p("outside/notes.txt"), "concatenate files from"), p("outside/notes.txt"),
          {suggestReadRules({p("outside") + "/**"})}}},
        {"cat ~/.ssh/id_rsa", PermissionMode::acceptEdits,
         {BashPathVerdict::deny, "read to '" + home + "/.ssh/id_rsa' was blocked by a bundled deny rule.", {}, {}}},
        {"cd " + p("outside"), PermissionMode::defaultMode,
         {BashPathVerdict::ask, blockedMessage("cd", p("outside"), "change directories to"), p("outside"),
          {suggestReadRules({p("outside") + "/**"})}}},
        {"git diff --no-index a.txt " + p("outside/notes.txt"), PermissionMode::defaultMode,
         {BashPathVerdict::ask, blockedMessage("git", p("outside/notes.txt"), "access files with git from"), p("outside/notes.txt"),
          {suggestReadRules({p("outside") + "/**"})}}},
        {"cat a.txt sub/../a.txt", PermissionMode::defaultMode, BashPathResult::passthrough()},
        // writes
        {"mkdir newdir", PermissionMode::defaultMode,
         {BashPathVerdict::ask, insideMessage("mkdir in", work + "/newdir"), work + "/newdir",
          {suggestSessionDirs({work}), suggestAcceptEdits()}}},
        {"mkdir newdir", PermissionMode::acceptEdits, BashPathResult::passthrough()},
        {"touch newdir/X", PermissionMode::defaultMode,
         {BashPathVerdict::ask, insideMessage("touch in", work + "/newdir/X"), work + "/newdir/X",
          {suggestSessionDirs({work + "/newdir"}), suggestAcceptEdits()}}},
        {"touch newdir/X", PermissionMode::acceptEdits, BashPathResult::passthrough()},
        {"touch " + p("outside/new.txt"), PermissionMode::acceptEdits,
         {BashPathVerdict::ask, blockedMessage("touch", p("outside/new.txt"), "create or modify files in"),
          p("outside/new.txt"), {suggestSessionDirs({p("outside")})}}},
        {"cd sub && rm x", PermissionMode::acceptEdits,
         {BashPathVerdict::ask, "Commands that change directories and perform write operations require explicit approval to "
                  "ensure paths are evaluated correctly.", {}, {}}},
        {"mv -f a b", PermissionMode::defaultMode, {BashPathVerdict::ask, flagsMessage, {}, {suggestAcceptEdits()}}},
        {"mv a b", PermissionMode::acceptEdits, BashPathResult::passthrough()},
        // dangerous removals ask even in acceptEdits
        {"rm -rf /", PermissionMode::acceptEdits, {BashPathVerdict::ask, "Dangerous rm operation detected: '/" + kDangerousRemovalTail, {}, {}}},
        {"rm -rf ~", PermissionMode::acceptEdits, {BashPathVerdict::ask, "Dangerous rm operation detected: '" + home + kDangerousRemovalTail, {}, {}}},
        {"rm *", PermissionMode::acceptEdits, {BashPathVerdict::ask, "Dangerous rm operation detected: '" + work + "/*" + kDangerousRemovalTail, {}, {}}},
        {"rmdir /usr/", PermissionMode::acceptEdits, {BashPathVerdict::ask, "Dangerous rmdir operation detected: '/usr/" + kDangerousRemovalTail, {}, {}}},
        {"rm -rf \\\n/", PermissionMode::acceptEdits, {BashPathVerdict::ask, "Dangerous rm operation detected: '/" + kDangerousRemovalTail, {}, {}}},
        {"rm -rf build", PermissionMode::acceptEdits, BashPathResult::passthrough()},
        // a working directory, or a folder above one, is never removed as an edit inside it
        {"rm -rf " + work, PermissionMode::acceptEdits,
         {BashPathVerdict::ask, "Dangerous rm operation detected: '" + work + kWorkingDirRemovalTail, {}, {}}},
        {"rm -r ..", PermissionMode::acceptEdits,
         {BashPathVerdict::ask, "Dangerous rm operation detected: '" + work + "/.." + kWorkingDirRemovalTail, {}, {}}},
        {"rmdir ../work/", PermissionMode::acceptEdits,
         {BashPathVerdict::ask, "Dangerous rmdir operation detected: '" + work + "/../work/" + kWorkingDirRemovalTail, {}, {}}},
        // a protected folder itself is as protected as what it holds
        {"rm -rf ./.git/", PermissionMode::acceptEdits,
         {BashPathVerdict::ask, "Sensitive location (" + work + "/.git is protected by the dangerous-paths list) — review "
                  "carefully before approving.",
          work + "/.git", {suggestSessionDirs({work})}}},
        // sed: reads pass, in-place edits only in acceptEdits
        {"sed -n 1p a.txt", PermissionMode::defaultMode, BashPathResult::passthrough()},
        {"sed -i 's/a/b/' a.txt", PermissionMode::defaultMode,
         {BashPathVerdict::ask, "sed command requires approval (contains potentially dangerous operations)", {}, {}}},
        {"sed -i 's/a/b/' a.txt", PermissionMode::acceptEdits, BashPathResult::passthrough()},
        {"sed -i 's/a/b/' " + p("outside/notes.txt"), PermissionMode::acceptEdits,
         {BashPathVerdict::ask, blockedMessage("sed", p("outside/notes.txt"), "edit files in"), p("outside/notes.txt"),
          {suggestSessionDirs({p("outside")})}}},
        {"sed 's/a/b/w out' a.txt", PermissionMode::acceptEdits,
         {BashPathVerdict::ask, "sed command requires approval (contains potentially dangerous operations)", {}, {}}},
        // heredoc bodies are not commands
        {"cat <<EOF > out.txt\nrm -rf /\nEOF", PermissionMode::acceptEdits, BashPathResult::passthrough()},
        // commands outside the table pass through here
        {"/bin/rm -rf /", PermissionMode::defaultMode, BashPathResult::passthrough()},
        {"npm test", PermissionMode::defaultMode, BashPathResult::passthrough()},
    };
    for (const auto &c : cases) {
        // Adds the command to each failure message of this turn; without it the checks below would
        // not say which row failed.
        SCOPED_TRACE(c.command.toStdString());
        // A fresh copy per row, so the mode set for one row cannot reach the next.
        TlPermissionContext context = ctx;
        context.mode = c.mode;
        // Passing work as the current directory is what turns relative names into the expected
        // ones: "out.txt" becomes work/out.txt, and ".." is reported as work/.. without being
        // shortened.
        const BashPathResult got = checkPathConstraints(c.command, work, context);
        // Comparing the debug texts makes a failure print the verdict's name instead of a bare
        // number.
        EXPECT_EQ(bashPathVerdictDebugText(got.verdict), bashPathVerdictDebugText(c.expected.verdict));
        EXPECT_EQ(got.message, c.expected.message);
        EXPECT_EQ(got.blockedPath, c.expected.blockedPath);
        // Compares whole lists with ==, and on failure prints only how many suggestions came back.
        EXPECT_TRUE(got.suggestions == c.expected.suggestions) << "suggestions differ: " << got.suggestions.size();
    }
}

// Shows which rule wins when several touch the same target. The context is shared by the steps, so
// rules set early stay in force until replaced; the session allow rule lasts to the end.
TEST_F(BashPathValidationTest, RulesAroundRemovals) {
    // Starts from the bundled rules of the fixture; session and user rules are added on top.
    TlPermissionContext context = ctx;
    context.mode = PermissionMode::acceptEdits;
    // An allow rule for everything does not lift the dangerous-removal question.
    context.rules.session = PermissionRuleSet().appendAllow(PermissionRule{"Edit", "/**"});
    EXPECT_EQ(checkPathConstraints("rm -rf /", work, context).message, "Dangerous rm operation detected: '/" + kDangerousRemovalTail);
    // A deny from the path validation of a removal target wins over that question.
    context.rules.user = PermissionRuleSet().appendDeny(PermissionRule{"Edit", "/usr"});
    // /usr would raise the removal question by itself, and the session rule still allows it. The
    // deny rule has to be looked at before both for this call to return deny.
    const BashPathResult r = checkPathConstraints("rm -rf /usr", work, context);
    EXPECT_EQ(r.verdict, BashPathVerdict::deny);
    // A removal is reported as "write to", whereas the redirection below is reported as "create
    // to"; the operation's name is part of the message.
    EXPECT_EQ(r.message, "write to '/usr' was blocked by a user deny rule.");
    // A deny rule on a redirection target.
    context.rules.user = PermissionRuleSet().appendDeny(PermissionRule{"Edit", work + "/locked.txt"});
    // The user rules were replaced, not extended, so only the locked file is denied now. The whole
    // result is compared, which also requires that a denial carries no blocked path and no
    // suggestions.
    EXPECT_EQ(checkPathConstraints("echo x > locked.txt", work, context),
              (BashPathResult{BashPathVerdict::deny, "create to '" + work + "/locked.txt' was blocked by a user deny rule.",
                              std::nullopt, {}}));
}

// Covers the helper behind the rows that join a directory change with a write. It works on
// segments, so a cd counts wherever it stands in the compound command.
TEST_F(BashPathValidationTest, DirectoryChangesAcrossSegments) {
    // Tokenizing must come before splitting, since the splitter takes tokens: "ls; cd x" turns
    // into one segment for ls and one for cd x.
    const auto segments = [](const QString &command) { return splitCompoundCommand(tokenizeShell(command)); };
    EXPECT_TRUE(commandHasAnyCd(segments("ls; cd x"), work));
    EXPECT_TRUE(commandHasAnyCd(segments("pushd x && make"), work));
    // pushd and popd move the shell as cd does, so they count even when no target is given.
    EXPECT_TRUE(commandHasAnyCd(segments("popd"), work));
    // The wrapper in front must not hide the cd behind it.
    EXPECT_TRUE(commandHasAnyCd(segments("nohup cd x"), work));
    // Without an argument cd goes to the home folder, so it counts as a change.
    EXPECT_TRUE(commandHasAnyCd(segments("cd"), work));
    // Going to the directory the shell is already in changes nothing. This is why "cd <work> &&
    // echo x > f" passes in the table above while "cd sub && echo x > f" asks.
    EXPECT_FALSE(commandHasAnyCd(segments("cd " + work), work));
    EXPECT_TRUE(commandHasAnyCd(segments("cd " + work), ""));
    // Here cd is an argument of echo; only the command position counts.
    EXPECT_FALSE(commandHasAnyCd(segments("echo cd > x"), work));
    EXPECT_EQ(bashPathVerdictDebugText(BashPathVerdict::passthrough), "BashPathVerdict.passthrough");
    // A validator receives the arguments without the command name. For cp it accepts plain
    // operands and refuses as soon as a flag such as -r is present.
    EXPECT_TRUE(commandValidators().value("cp")({"a", "b"}));
    EXPECT_FALSE(commandValidators().value("cp")({"-r", "a", "b"}));
}

}  // namespace TL_UNITY_ID
