// The write guard's answers to the file tools: every refusal text, the machine-feature table,
// consolidation evidence, and what it lets through.
#include <gtest/gtest.h>

#include "memdir/application/memory_write_guard.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

const QString kNote = QStringLiteral("/d/user_u1/projects/p/memory/note.md");
const QString kForms = QStringLiteral("`all`, `macos`, `windows`, `linux`, `Desk (id abcdef12)`");

QString noteText(const QString &appliesTo, const QString &body = QStringLiteral("Body"),
                 const QString &description = QStringLiteral("d")) {
    QString text = QStringLiteral("---\nname: note\ndescription: ") + description + QStringLiteral("\ntype: user\n");
    if (!appliesTo.isNull()) text += QStringLiteral("applies_to: ") + appliesTo + QLatin1Char('\n');
    return text + QStringLiteral("---\n\n") + body + QLatin1Char('\n');
}

MemoryWriteGuard guardOn(std::optional<DeviceIdentity> device, std::shared_ptr<const DreamEvidence> evidence = nullptr) {
    return MemoryWriteGuard([device] { return device; }, std::move(evidence));
}

const DeviceIdentity kDesk{QStringLiteral("Desk"), QStringLiteral("abcdef12"), QStringLiteral("windows")};

}  // namespace

TEST(MemoryWriteGuard, RefusalTexts) {
    const MemoryWriteGuard guard = guardOn(kDesk);
    const QString otherMachine =
        QStringLiteral("This note is scoped to `linux`, not to this machine (`Desk (id abcdef12)`) \u2014 it was hidden from your "
                       "memory index on purpose. Do not modify or delete it from here; something that looks different on this "
                       "machine does not disprove it. If you have something to record for this machine, write a separate note "
                       "with its own file name.");
    const struct {
        const char *name;
        std::optional<QString> before;
        QString after;
        std::optional<QString> refusal;
    } cases[] = {
        {"missing field", std::nullopt, noteText(QString()),
         QStringLiteral("Memory note is missing the `applies_to` frontmatter field. Add `applies_to:` with one of: ") + kForms + "."},
        {"blank field", std::nullopt, noteText(QStringLiteral("  ")),
         QStringLiteral("Memory note is missing the `applies_to` frontmatter field. Add `applies_to:` with one of: ") + kForms + "."},
        {"invalid value", std::nullopt, noteText(QStringLiteral("everywhere")),
         QStringLiteral("`applies_to: everywhere` is not a valid value. Use one of: ") + kForms + "."},
        {"other machine's note", noteText(QStringLiteral("linux")), noteText(QStringLiteral("linux"), "changed"), otherMachine},
        {"another OS", std::nullopt, noteText(QStringLiteral("macos")),
         QStringLiteral("`applies_to: macos` names an OS other than this machine's. A note may only be scoped to this machine "
                        "(`Desk (id abcdef12)`), to its OS, or to `all` \u2014 copy the label exactly from the Device line of "
                        "the Runtime Context.")},
        {"another device", std::nullopt, noteText(QStringLiteral("Laptop (id 12345678)")),
         QStringLiteral("`applies_to: Laptop (id 12345678)` names a machine other than this one. A note may only be scoped to "
                        "this machine (`Desk (id abcdef12)`), to its OS, or to `all` \u2014 copy the label exactly from the "
                        "Device line of the Runtime Context.")},
        {"all with a drive path", std::nullopt, noteText(QStringLiteral("all"), QStringLiteral("Repo lives in C:\\work")),
         QStringLiteral("This note is marked `applies_to: all` but mentions a Windows drive path (C:\\\u2026), which is specific "
                        "to one machine or OS. Scope it instead: use the OS (`macos` / `windows` / `linux`) if it holds on every "
                        "machine running that OS, or this machine's label if it is only true here.")},
        {"all with machine text in the description", std::nullopt,
         noteText(QStringLiteral("all"), QStringLiteral("plain"), QStringLiteral("uses PowerShell")),
         QStringLiteral("This note is marked `applies_to: all` but mentions a Windows-specific shell, which is specific to one "
                        "machine or OS. Scope it instead: use the OS (`macos` / `windows` / `linux`) if it holds on every machine "
                        "running that OS, or this machine's label if it is only true here.")},
        {"own OS", std::nullopt, noteText(QStringLiteral("windows"), QStringLiteral("C:\\work")), std::nullopt},
        {"own device", noteText(QStringLiteral("Desk (id ABCDEF12)")), noteText(QStringLiteral("Desk (id abcdef12)")), std::nullopt},
        {"all, plain", std::nullopt, noteText(QStringLiteral("all"), QStringLiteral("Likes tea")), std::nullopt},
        {"not a note after", std::nullopt, QStringLiteral("no frontmatter"), std::nullopt},
        {"unscoped before", noteText(QString()), noteText(QStringLiteral("all")), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guard.checkWrite(kNote, c.before, c.after), c.refusal);
    }
    EXPECT_EQ(guard.checkDelete(kNote, noteText(QStringLiteral("linux"))), otherMachine);
    EXPECT_EQ(guard.checkDelete(kNote, noteText(QStringLiteral("windows"))), std::nullopt);
    EXPECT_EQ(guard.checkDelete(kNote, QStringLiteral("garbage")), std::nullopt);
}

TEST(MemoryWriteGuard, OnlyMemoryNotesAreVetted) {
    const MemoryWriteGuard guard = guardOn(kDesk);
    const QString missing = noteText(QString());
    EXPECT_EQ(guard.checkWrite(QStringLiteral("/d/user_u1/projects/p/notes.md"), std::nullopt, missing), std::nullopt);
    EXPECT_EQ(guard.checkWrite(QStringLiteral("/d/user_u1/projects/p/memory/MEMORY.md"), std::nullopt, missing), std::nullopt);
    EXPECT_EQ(guard.checkWrite(QStringLiteral("/d/community_memory/x.md"), std::nullopt, missing), std::nullopt);
    // Where the file system puts it decides: "sub/.." lands in the memory folder itself.
    EXPECT_NE(guard.checkWrite(QStringLiteral("/d/user_u1/projects/p/memory/sub/../x.md"), std::nullopt, missing), std::nullopt);
}

TEST(MemoryWriteGuard, UnknownDeviceAllowsEveryScopeAndLeavesLabelsOut) {
    const MemoryWriteGuard guard = guardOn(std::nullopt);
    EXPECT_EQ(guard.checkWrite(kNote, noteText(QStringLiteral("linux")), noteText(QStringLiteral("macos"))), std::nullopt);
    EXPECT_EQ(guard.checkWrite(kNote, std::nullopt, noteText(QString())),
              QStringLiteral("Memory note is missing the `applies_to` frontmatter field. Add `applies_to:` with one of: `all`, "
                             "`macos`, `windows`, `linux`."));
}

TEST(MemoryWriteGuard, ConsolidationEvidenceOpensTheRunsMachines) {
    auto evidence = std::make_shared<DreamEvidence>();
    evidence->osNames.insert(QStringLiteral("linux"));
    evidence->deviceIds.insert(QStringLiteral("12345678"));
    const MemoryWriteGuard guard = guardOn(kDesk, evidence);
    EXPECT_EQ(guard.checkWrite(kNote, noteText(QStringLiteral("linux")), noteText(QStringLiteral("linux"), "edited")), std::nullopt);
    EXPECT_EQ(guard.checkDelete(kNote, noteText(QStringLiteral("Laptop (id 12345678)"))), std::nullopt);
    EXPECT_NE(guard.checkWrite(kNote, std::nullopt, noteText(QStringLiteral("macos"))), std::nullopt);

    // Adding only an OS scope to an old unscoped note is allowed even for an OS the run has not seen.
    const QString old = noteText(QString(), QStringLiteral("  brew install jq  "));
    EXPECT_EQ(guard.checkWrite(kNote, old, noteText(QStringLiteral("macos"), QStringLiteral("brew install jq"))), std::nullopt);
    EXPECT_NE(guard.checkWrite(kNote, old, noteText(QStringLiteral("macos"), QStringLiteral("brew install wget"))), std::nullopt);
    EXPECT_NE(guardOn(kDesk).checkWrite(kNote, old, noteText(QStringLiteral("macos"), QStringLiteral("brew install jq"))), std::nullopt);
}

TEST(MemoryWriteGuard, MachineFeatureTable) {
    const struct {
        const char *text;
        std::optional<QString> what;
    } cases[] = {
        {"see /Users/ann/src", QStringLiteral("a macOS home-directory path (/Users/\u2026)")},
        {"see /home/ann", QStringLiteral("a Linux home-directory path (/home/\u2026)")},
        {"see /var/mobile/Containers", QStringLiteral("an iOS app-container path")},
        {"see /Volumes/Backup", QStringLiteral("a macOS volume path (/Volumes/\u2026)")},
        {"see ~/projects", QStringLiteral("a home-relative path (~/\u2026)")},
        {"see D:/data", QStringLiteral("a Windows drive path (C:\\\u2026)")},
        {"open cmd.exe", QStringLiteral("a Windows-specific shell")},
        {"inside wsl", QStringLiteral("a Windows-specific shell")},
        {"Brew Install jq", QStringLiteral("a platform-specific package manager command")},
        {"apt-get  upgrade", QStringLiteral("a platform-specific package manager command")},
        {"url http://x.io C://x", std::nullopt},
        {"x/Users/ann", std::nullopt},
        {"/home/", std::nullopt},
        {"brewing install", std::nullopt},
        {"likes green tea", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(findMachineSpecificContent(QString::fromUtf8(c.text)), c.what);
    }
}

}  // namespace TL_UNITY_ID
