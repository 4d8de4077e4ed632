/*
 * Covers small helpers that judge a bash line by its text: whether a segment is git or a directory
 * change, whether accept-edits mode allows it, and which label its leading comment gives. Most of
 * the rows are near misses, such as `gitk` or `cdrecord`, that must not match.
 */
#include <gtest/gtest.h>

#include "utils/permissions/bash_command_helpers.h"
#include "utils/permissions/bash_comment_label.h"
#include "utils/permissions/bash_mode_validation.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(BashCommandHelpers, GitAndCdSegments) {
    // Wrappers such as `timeout 30`, `xargs` and `nice -n 5` are stripped before the first word is
    // compared. A leading assignment like `GIT_DIR=x` is not, so that line does not count as git.
    for (const char *git : {"git status", "git", "timeout 30 git fetch", "xargs git log", "nice -n 5 git log"})
        EXPECT_TRUE(isNormalizedGitCommand(git)) << git;
    for (const char *other : {"GIT_DIR=x git log", "gitk", "echo git", ""})
        EXPECT_FALSE(isNormalizedGitCommand(other)) << other;
    for (const char *cd : {"cd ..", "pushd src", "popd", "nice -n 5 cd x", "cd 'unterminated"})
        EXPECT_TRUE(isNormalizedCdCommand(cd)) << cd;
    for (const char *other : {"cdrecord", "echo cd", ""}) EXPECT_FALSE(isNormalizedCdCommand(other)) << other;
}

TEST(BashCommandHelpers, AnyCdInWholeCommand) {
    // A `cd` is ignored only if its single argument is the known current directory. Without a
    // directory to compare, with an extra argument, or with `pushd`, it counts.
    EXPECT_FALSE(commandHasAnyCdFromString("cd /repo && git log", QString("/repo")));
    EXPECT_TRUE(commandHasAnyCdFromString("cd /repo && git log", QString("/other")));
    EXPECT_TRUE(commandHasAnyCdFromString("cd /repo && git log", std::nullopt));
    EXPECT_TRUE(commandHasAnyCdFromString("cd /repo extra", QString("/repo")));
    EXPECT_TRUE(commandHasAnyCdFromString("pushd /repo", QString("/repo")));
    EXPECT_FALSE(commandHasAnyCdFromString("cat 'x && cd y", QString("/repo")));
    EXPECT_FALSE(commandHasAnyCdFromString("cat <<EOF\ncd /x\nEOF", QString("/repo")));
}

TEST(BashModeValidation, AcceptEditsAllowsFileSystemCommandsOnly) {
    // True means allowed; nullopt means no opinion, leaving the decision to other checks. Every
    // segment must be a file system command, so `mkdir x && ls` gets no answer, nor does a line
    // that is empty or has an open quote.
    const struct {
        const char *command;
        std::optional<bool> answer;
    } cases[] = {
        {"mkdir -p out && cp a out/", true},
        {"rm -f build.log", true},
        {"sed -i s/a/b/ f; touch x", true},
        {"mkdir x && ls", std::nullopt},
        {"", std::nullopt},
        {"rm 'x", std::nullopt},
        {"FOO=1 rm x", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(checkPermissionModeForBash(c.command, PermissionMode::acceptEdits), c.answer) << c.command;
    for (PermissionMode mode : {PermissionMode::defaultMode, PermissionMode::bypassPermissions, PermissionMode::plan})
        EXPECT_EQ(checkPermissionModeForBash("rm -f build.log", mode), std::nullopt);
}

TEST(BashCommentLabel, FirstLineComment) {
    // Only a comment that opens the first line counts. All leading `#` signs and the blanks around
    // the text are removed; a shebang, or nothing left after that, gives no label.
    const struct {
        const char *command;
        std::optional<QString> label;
    } cases[] = {
        {"# Build the project\nmake", "Build the project"},
        {"## Step 2: run tests", "Step 2: run tests"},
        {"  #   spaced  \nls", "spaced"},
        {"#!/bin/bash", std::nullopt},
        {"make # build", std::nullopt},
        {"#", std::nullopt},
        {"### \nls", std::nullopt},
        {"make\n# later", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(extractBashCommentLabel(c.command), c.label) << c.command;
}

}  // namespace TL_UNITY_ID
