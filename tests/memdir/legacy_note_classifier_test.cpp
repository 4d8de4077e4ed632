// Scoping old notes that have no applies_to: the decision per text, the inserted line with
// the file's own line ends, and a pass over a real folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/test_helpers.h"
#include "memdir/application/legacy_note_classifier.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Tests the path from a note's text to its scope: detectOsHints collects the systems a text points
// to, scopeForLegacyNote turns them into one scope or no answer, and insertAppliesTo writes the
// line. classifyLegacyNotes applies this to a folder, rewrites the notes that got an answer and
// reports their paths. This helper builds a note with front matter, a blank line and LF line ends,
// and without applies_to, so the body and description alone decide the outcome.
QString legacy(const QString &body, const QString &description = QStringLiteral("d")) {
    return QStringLiteral("---\nname: n\ndescription: ") + description + QStringLiteral("\ntype: project\n---\n\n") + body + u'\n';
}

// Opened without text mode, so CR LF pairs reach the comparison unchanged on every platform. A
// file that cannot be opened reads as an empty string.
QString readText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

TEST(LegacyNoteClassifier, ChoosesAScopeOnlyWhenTheTextLeavesNoDoubt) {
    // An empty scope means "do not touch the note", which differs from "all", the answer for text
    // without any machine hint. A path such as ~/.config or /var/mobile gives no system and still
    // blocks "all".
    const struct {
        const char *name;
        QString text;
        std::optional<QString> scope;
    } cases[] = {
        {"drive path and winget", legacy(QStringLiteral("Repo in C:\\repo; winget install git")), QStringLiteral("windows")},
        {"apt only", legacy(QStringLiteral("Run apt install jq")), QStringLiteral("linux")},
        {"brew in the description", legacy(QStringLiteral("x"), QStringLiteral("brew upgrade weekly")), QStringLiteral("macos")},
        {"two OSes", legacy(QStringLiteral("/Users/ann and apt-get install x")), std::nullopt},
        {"home-relative only", legacy(QStringLiteral("Config in ~/.config/app")), std::nullopt},
        {"iOS container only", legacy(QStringLiteral("Saw /var/mobile/x")), std::nullopt},
        {"nothing machine-specific", legacy(QStringLiteral("Prefers short answers")), QStringLiteral("all")},
        {"already scoped", QStringLiteral("---\ndescription: d\napplies_to: linux\n---\nC:\\x\n"), std::nullopt},
        {"invalid scope left alone", QStringLiteral("---\ndescription: d\napplies_to: everywhere\n---\nx\n"), std::nullopt},
        {"not a note", QStringLiteral("plain text"), std::nullopt},
    };
    for (const auto &c : cases) {
        // Names the failing row, since the assertion has the same line for every case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scopeForLegacyNote(c.text), c.scope);
    }
    // The detector reports every system it finds. It is the scope decision that demands exactly
    // one, so this text would get no scope.
    EXPECT_EQ(detectOsHints(QStringLiteral("PowerShell on /home/ann")), (QSet<QString>{"windows", "linux"}));
}

TEST(LegacyNoteClassifier, InsertsTheLineAboveTheClosingFenceKeepingLineEnds) {
    EXPECT_EQ(insertAppliesTo(QStringLiteral("---\ndescription: d\n---\nbody\n"), QStringLiteral("all")),
              QStringLiteral("---\ndescription: d\napplies_to: all\n---\nbody\n"));
    // The new line ends in CR LF like its neighbours; a lone LF would leave the file with mixed
    // line ends. It goes last in the front matter, after type.
    EXPECT_EQ(insertAppliesTo(QStringLiteral("---\r\ndescription: d\r\ntype: user\r\n---\r\n\r\nbody\r\n"), QStringLiteral("linux")),
              QStringLiteral("---\r\ndescription: d\r\ntype: user\r\napplies_to: linux\r\n---\r\n\r\nbody\r\n"));
    // Without a closing fence, or without any front matter, there is no place for the line, and
    // the caller gets no text to write back.
    EXPECT_EQ(insertAppliesTo(QStringLiteral("---\ndescription: d\n"), QStringLiteral("all")), std::nullopt);
    EXPECT_EQ(insertAppliesTo(QStringLiteral("text"), QStringLiteral("all")), std::nullopt);
}

TEST(LegacyNoteClassifier, ClassifiesAFolderAndReportsEachChange) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString dir = root.filePath(QStringLiteral("memory"));
    const QString win = test::writeFile(dir + "/win.md", QStringLiteral("---\r\ndescription: d\r\n---\r\nUse PowerShell\r\n").toUtf8());
    const QString plain = test::writeFile(dir + "/plain.md", legacy(QStringLiteral("Likes tea")).toUtf8());
    const QString mixed = test::writeFile(dir + "/mixed.md", legacy(QStringLiteral("/Users/a and /home/b")).toUtf8());
    // This file has front matter and no scope, so its name is what keeps it from being changed.
    const QString index = test::writeFile(dir + "/MEMORY.md", QStringLiteral("---\ndescription: d\n---\nx\n").toUtf8());
    const QString deep = test::writeFile(dir + "/sub/deep.md", legacy(QStringLiteral("x")).toUtf8());
    // The extension is matched by case here, unlike in the session scan: "UPPER.MD" is left alone.
    const QString upper = test::writeFile(dir + "/UPPER.MD", legacy(QStringLiteral("x")).toUtf8());
    // Kept to show later that a note without a clear answer is not altered in any character.
    const QString mixedBefore = readText(mixed);

    QStringList notified;
    // The path is a by-value parameter, so it belongs to the coroutine and stays valid if the
    // callback is suspended.
    const QStringList changed = test::runTask(classifyLegacyNotes(dir, [&notified](QString path) -> QCoro::Task<void> {
        notified << path;
        co_return;
    }));
    // Compared as sets because the order of a folder listing is not part of the promise. The
    // notifications must still match the returned list one for one, in the same order.
    EXPECT_EQ(QSet<QString>(changed.begin(), changed.end()), (QSet<QString>{win, plain}));
    EXPECT_EQ(notified, changed);
    EXPECT_EQ(readText(win), QStringLiteral("---\r\ndescription: d\r\napplies_to: windows\r\n---\r\nUse PowerShell\r\n"));
    EXPECT_TRUE(readText(plain).contains(QStringLiteral("type: project\napplies_to: all\n---\n")));
    EXPECT_EQ(readText(mixed), mixedBefore);
    EXPECT_FALSE(readText(index).contains(QStringLiteral("applies_to")));
    EXPECT_FALSE(readText(deep).contains(QStringLiteral("applies_to")));
    EXPECT_FALSE(readText(upper).contains(QStringLiteral("applies_to")));

    // A missing folder gives an empty result, and the empty callback is not needed when nothing
    // changes.
    EXPECT_TRUE(test::runTask(classifyLegacyNotes(root.filePath(QStringLiteral("absent")), {})).isEmpty());
}

}  // namespace TL_UNITY_ID
