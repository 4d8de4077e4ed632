/*
 * Pins down which arguments of a command are taken as file paths, and the tables that give each
 * command its operation type and its wording. An extractor is looked up by command name and gets
 * the arguments without that name. Every row compares the full list in order, so a missed path and
 * an extra one both fail.
 */
#include <gtest/gtest.h>

#include "utils/host_platform.h"
#include "utils/permissions/bash_path_extractors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(BashPathExtractors, EachExtractorOfTheCommandTable) {
    // `cd` without arguments means the home directory, so the expected path is read from the
    // platform instead of being fixed.
    const QString home = HostPlatform::homeDir();
    // After `--` a leading dash no longer marks an option, so `-weird` is a path. Some commands
    // default to ".": `ls` and `find` without a path, `rg`, and `grep` only when recursive.
    // Pattern and script arguments are skipped: in `grep -A 3 foo f`, 3 belongs to the option and
    // foo is the pattern, which leaves f. When `-e` supplies the pattern, every plain argument is
    // a path.
    const struct {
        QString command;
        QStringList args;
        QStringList paths;
    } cases[] = {
        {"ls", {}, {"."}},
        {"ls", {"-la", "src"}, {"src"}},
        {"ls", {"--", "-weird"}, {"-weird"}},
        {"cd", {}, {home}},
        {"cd", {"My", "Documents"}, {"My Documents"}},
        {"find", {".", "-name", "*.txt"}, {"."}},
        {"find", {"-L", "src", "-newer", "ref.txt", "-type", "f"}, {"src", "ref.txt"}},
        {"find", {"-path", "*/x/*"}, {"*/x/*"}},
        {"find", {"a", "-newermt", "b", "c"}, {"a", "b"}},
        {"find", {}, {"."}},
        {"find", {"--", "-odd", "x"}, {"-odd", "x"}},
        {"tr", {"a-z", "A-Z", "in.txt"}, {"in.txt"}},
        {"tr", {"-d", "x", "in.txt"}, {"in.txt"}},
        {"tr", {"-cd", "x"}, {}},
        {"grep", {"-r", "foo"}, {"."}},
        {"grep", {"foo"}, {}},
        {"grep", {"-rn", "foo"}, {"."}},  // a recursive bundle searches "." too
        {"grep", {"-in", "foo"}, {}},
        {"grep", {"-e", "foo", "-e", "bar", "a", "b"}, {"a", "b"}},
        {"grep", {"-A", "3", "foo", "f"}, {"f"}},
        {"grep", {"-A3", "foo", "f"}, {"f"}},
        {"grep", {"--include=*.h", "x", "--", "-f"}, {"-f"}},
        {"rg", {"foo"}, {"."}},
        {"rg", {"--glob=*.rs", "foo", "src"}, {"src"}},
        {"rg", {"-g", "*.rs", "foo", "src", "lib"}, {"src", "lib"}},
        {"sed", {"-n", "1p", "a.txt"}, {"a.txt"}},
        {"sed", {"-f", "script.sed", "a.txt"}, {"script.sed", "a.txt"}},
        {"sed", {"-e", "s/a/b/", "a.txt"}, {"a.txt"}},
        {"sed", {"-ne", "s/a/b/p", "a.txt"}, {"s/a/b/p", "a.txt"}},
        {"sed", {"--in-place", "s/a/b/", "f.txt"}, {"s/a/b/", "f.txt"}},
        {"sed", {"-i", "s/a/b/", "--", "-f.txt"}, {"-f.txt"}},
        {"git", {"diff", "--no-index", "a", "b", "c"}, {"a", "b"}},
        {"git", {"status"}, {}},
        {"git", {"log", "--no-index", "a"}, {}},
        {"jq", {".name", "data.json"}, {"data.json"}},
        {"jq", {"--arg", "x", "y", ".", "f.json"}, {".", "f.json"}},
        {"jq", {"-e", ".a", "f.json"}, {"f.json"}},
        {"rm", {"-rf", "build", "dist"}, {"build", "dist"}},
        {"cat", {"-", "--", "-n"}, {"-n"}},
        {"md5sum", {"a"}, {"a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.command + u' ' + c.args.join(u' ')).toStdString());
        // The assertion has to come first: for an unknown name `value()` would return an empty
        // default, and the next line calls what it gets.
        ASSERT_TRUE(pathExtractors().contains(c.command));
        EXPECT_EQ(pathExtractors().value(c.command)(c.args), c.paths);
    }
}

TEST(BashPathExtractors, CommandTable) {
    // The three tables have the same number of entries, so a new command needs an extractor, an
    // operation type and a phrase together, and these counts must be raised with it.
    EXPECT_EQ(pathExtractors().size(), 36);
    EXPECT_EQ(commandOperationTypes().size(), 36);
    EXPECT_EQ(commandActionPhrases().size(), 36);
    // A sample of each operation type. `sed` is a write because it can edit in place, while `git`
    // is a read, in line with its extractor returning paths only for `diff --no-index`.
    const struct {
        QString command;
        FileOperationType op;
        QString phrase;
    } rows[] = {
        {"cd", FileOperationType::read, "change directories to"},
        {"mkdir", FileOperationType::create, "create directories in"},
        {"touch", FileOperationType::create, "create or modify files in"},
        {"rm", FileOperationType::write, "remove files from"},
        {"mv", FileOperationType::write, "move files to/from"},
        {"sed", FileOperationType::write, "edit files in"},
        {"git", FileOperationType::read, "access files with git from"},
        {"sha1sum", FileOperationType::read, "compute SHA-1 checksums for files in"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.command.toStdString());
        EXPECT_EQ(commandOperationTypes().value(r.command), r.op);
        EXPECT_EQ(commandActionPhrases().value(r.command), r.phrase);
    }
    // names are exact: no directory prefix, no other letter case
    EXPECT_FALSE(pathExtractors().contains("/bin/rm"));
    // A caller holding `/bin/rm` or `RM` must reduce it to the plain name before the lookup, or it
    // finds no extractor.
    EXPECT_FALSE(pathExtractors().contains("RM"));
}

}  // namespace TL_UNITY_ID
