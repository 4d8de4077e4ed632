// The note file format, the applies-to values and the path tests by which other code
// recognises a memory note.
#include <gtest/gtest.h>

#include "memdir/data/frontmatter_parser.h"
#include "memdir/data/memory_paths.h"
#include "memdir/domain/applies_to.h"
#include "memdir/domain/memory_type.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Returns the message of the format error, or a marker when the text parses, so a wrongly accepted
// file fails the comparison with readable output. Exceptions of another type pass through to the
// test.
QString formatError(const QString &text) {
    try {
        parseMemoryFile(text);
    } catch (const MemoryFormatError &e) {
        return e.message();
    }
    return QStringLiteral("(parsed)");
}

}  // namespace

TEST(MemoryFileFormat, ParsesFrontmatterLinesAndBody) {
    // Each row gives a file text and the fields expected from it. A key ends at the first colon,
    // so "a: b: c" survives as a value. Backslash escapes are resolved inside double quotes but
    // not inside single quotes, where it\'s keeps its backslash.
    const struct {
        const char *name;
        QString text;
        QString description;
        // The raw text of the value, not yet a MemoryType. A key that is missing and a key
        // followed by spaces alone both give nullopt.
        std::optional<QString> type;
        std::optional<QString> appliesTo;
        // One blank line after the closing fence is a separator and not part of the body, and CRLF
        // is read as LF: "\r\nB\r\n" after the fence gives "B\n".
        QString body;
    } cases[] = {
        {"plain", "---\nname: x\ndescription: Likes tea\ntype: user\napplies_to: all\n---\n\nBody\n", "Likes tea", "user", "all",
         "Body\n"},
        {"crlf", "---\r\ndescription: d\r\ntype: feedback\r\n---\r\n\r\nB\r\n", "d", "feedback", std::nullopt, "B\n"},
        {"second colon kept", "---\ndescription: a: b: c\n---\nx", "a: b: c", std::nullopt, std::nullopt, "x"},
        {"double quoted", "---\ndescription: \"say \\\"hi\\\" # now\"\n---\n", "say \"hi\" # now", std::nullopt, std::nullopt, ""},
        {"single quoted", "---\ndescription: 'it\\'s'\n---\n", "it\\'s", std::nullopt, std::nullopt, ""},
        {"comments and blanks skipped", "---\n# note\n\n  # indented\ndescription: d\n---\n", "d", std::nullopt, std::nullopt, ""},
        {"empty applies_to is absent", "---\ndescription: d\napplies_to:\ntype:   \n---\n", "d", std::nullopt, std::nullopt, ""},
        {"missing description is empty", "---\ntype: project\n---\nb", "", "project", std::nullopt, "b"},
        {"last duplicate wins", "---\ndescription: one\ndescription: two\n---\n", "two", std::nullopt, std::nullopt, ""},
        {"text after closing fence begins body", "---\ndescription: d\n---trailing\nrest", "d", std::nullopt, std::nullopt,
         "trailing\nrest"},
        {"unknown keys ignored", "---\nname: n\ncolour: blue\ndescription: d\n---\n", "d", std::nullopt, std::nullopt, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedMemoryFile parsed = parseMemoryFile(c.text);
        EXPECT_EQ(parsed.frontmatter.description, c.description);
        EXPECT_EQ(parsed.frontmatter.type, c.type);
        EXPECT_EQ(parsed.frontmatter.appliesTo, c.appliesTo);
        EXPECT_EQ(parsed.body, c.body);
    }
}

TEST(MemoryFileFormat, RejectsMalformedFilesWithExactMessages) {
    EXPECT_EQ(formatError("no fence\n"), "Memory file must start with a YAML frontmatter fence \"---\"");
    EXPECT_EQ(formatError("---\ndescription: d\nbody"), "Memory file frontmatter is missing closing \"---\"");
    // The closing fence is looked for after the opening one: an empty block is not closed.
    EXPECT_EQ(formatError("---\n---\nbody"), "Memory file frontmatter is missing closing \"---\"");
    // The message quotes the offending line without its trailing spaces.
    EXPECT_EQ(formatError("---\ndescription: d\njust words   \n---\n"), "Unparseable frontmatter line: \"just words\"");
}

TEST(MemoryFileFormat, SerialisesExactLinesAndRoundTrips) {
    // The arguments are scope, body, description, slug and type, while the file lists name,
    // description, type and applies_to. An absent scope drops its line. An empty body still gets
    // the blank separator line and a final newline, hence the three newlines after the fence.
    EXPECT_EQ(serializeMemoryFile(std::nullopt, QString(), "d", "slug", "user"),
              "---\nname: slug\ndescription: d\ntype: user\n---\n\n\n");
    // An empty type keeps its line, unlike an empty scope, and a body without a final newline is
    // given one.
    EXPECT_EQ(serializeMemoryFile(QStringLiteral("linux"), "Body", "d", "s", QString()),
              "---\nname: s\ndescription: d\ntype: \napplies_to: linux\n---\n\nBody\n");
    // An empty scope is treated like an absent one, and a body that already ends in a newline does
    // not get a second.
    EXPECT_EQ(serializeMemoryFile(QString(), "B\n", "d", "s", "user"), "---\nname: s\ndescription: d\ntype: user\n---\n\nB\n");

    // These values hold characters that mean something to the parser: a colon, a hash, quotes.
    // They must come back unchanged after writing and reading.
    const QStringList descriptions{"plain words", "with: colon", "has # hash", "quote \"inside\": yes", "  "};
    for (const QString &description : descriptions) {
        SCOPED_TRACE(description.toStdString());
        const QString text = serializeMemoryFile(QStringLiteral("Work PC (id abcdef12)"), "Body text", description, "s", "project");
        const ParsedMemoryFile parsed = parseMemoryFile(text);
        // Outer spaces are lost on the way, so the description of two spaces returns as an empty
        // string.
        EXPECT_EQ(parsed.frontmatter.description, description.trimmed());
        EXPECT_EQ(parsed.frontmatter.appliesTo, QStringLiteral("Work PC (id abcdef12)"));
        EXPECT_EQ(parsed.frontmatter.type, QStringLiteral("project"));
        EXPECT_EQ(parsed.body, "Body text\n");
    }
}

// Case and outer spaces are forgiven, but the name must otherwise match: "users" is not taken for
// "user".
TEST(MemoryFileFormat, TypeNamesParseLeniently) {
    EXPECT_EQ(parseMemoryType(QStringLiteral(" Feedback ")), MemoryType::feedback);
    EXPECT_EQ(parseMemoryType(QStringLiteral("REFERENCE")), MemoryType::reference);
    EXPECT_EQ(parseMemoryType(QStringLiteral("users")), std::nullopt);
    EXPECT_EQ(parseMemoryType(std::nullopt), std::nullopt);
}

TEST(AppliesToValues, ParseWireAndVisibility) {
    // For a valid row, wire is the canonical spelling; for an invalid one, it is the trimmed input
    // kept as text. OS names and device ids are lowercased, and spaces inside the parentheses are
    // normalised. The word "id" must be lowercase, the seven-character id is refused, and so is
    // text after the closing parenthesis.
    const struct {
        QString text;
        const char *kind;  // "none", "invalid", "all", "os", "device"
        QString wire;
    } cases[] = {
        {"", "none", ""},
        {"   ", "none", ""},
        {"ALL", "all", "all"},
        {"Windows", "os", "windows"},
        {" linux ", "os", "linux"},
        {"Work PC (id ABCDEF12)", "device", "Work PC (id abcdef12)"},
        {"Work PC(  id   abcdef12 )", "device", "Work PC (id abcdef12)"},
        {"Work PC (ID abcdef12)", "invalid", "Work PC (ID abcdef12)"},
        {"Work PC (id abcdef1)", "invalid", "Work PC (id abcdef1)"},
        {"Work PC (id abcdef12) extra", "invalid", "Work PC (id abcdef12) extra"},
        {" everywhere ", "invalid", "everywhere"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Three outcomes are told apart: nullopt for blank text, AppliesToInvalid for text that
        // fits no form, and AppliesTo for a valid scope.
        const std::optional<AppliesToParse> parsed = appliesToParseOrInvalid(c.text);
        const QString kind = QString::fromLatin1(c.kind);
        if (kind == u"none") {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        if (kind == u"invalid") {
            ASSERT_TRUE(std::holds_alternative<AppliesToInvalid>(*parsed));
            EXPECT_EQ(std::get<AppliesToInvalid>(*parsed).text, c.wire);
            // appliesToParse folds the invalid case into nullopt, so callers that need the
            // rejected text have to use the other function.
            EXPECT_FALSE(appliesToParse(c.text).has_value());
            continue;
        }
        const AppliesTo value = std::get<AppliesTo>(*parsed);
        EXPECT_EQ(value.wire(), c.wire);
        EXPECT_EQ(value.kind, kind == u"all" ? AppliesToKind::all : kind == u"os" ? AppliesToKind::os : AppliesToKind::device);
    }
    const AppliesTo device = *appliesToParse(QStringLiteral("Work PC (id ABCDEF12)"));
    EXPECT_EQ(device.deviceLabel, "Work PC");
    EXPECT_EQ(device.deviceId, "abcdef12");

    // The fields are the name, the id and the OS. The name differs from "Work PC" on purpose: the
    // device scope above is still visible here, because the id decides and the label does not.
    const DeviceIdentity here{"Desk", "abcdef12", "windows"};
    // A note without a scope is visible on a known machine as well.
    EXPECT_TRUE(appliesToVisibleOn(std::nullopt, here));
    EXPECT_TRUE(AppliesTo::all().visibleOn(here));
    EXPECT_TRUE(AppliesTo::forOs("windows").visibleOn(here));
    EXPECT_FALSE(AppliesTo::forOs("linux").visibleOn(here));
    EXPECT_FALSE(AppliesTo::forOs("macos").visibleOn(here));
    EXPECT_TRUE(device.visibleOn(here));
    EXPECT_FALSE(AppliesTo::forDevice("Other", "12345678").visibleOn(here));
    // Until the machine is known every note is visible.
    EXPECT_TRUE(AppliesTo::forOs("linux").visibleOn(std::nullopt));
}

// A label is written into notes as their scope, so it must already be in canonical form: parsing
// it and calling wire() has to return the same string, and the result has to match the machine it
// came from.
TEST(AppliesToValues, AMachinesLabelReadsBackAsItsScope) {
    const DeviceIdentity device{"Desk 7", "abcdef12", "linux"};
    const std::optional<AppliesTo> scope = appliesToParse(device.label());
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(scope->wire(), device.label());
    EXPECT_TRUE(scope->visibleOn(device));
}

TEST(MemoryPathTests, RecogniseNotesByShape) {
    // The shape is user_<id>/projects/<project>/memory/<name>.md with either kind of slash. The
    // index file is excluded in any case, and so are subfolders, other extensions and the
    // community folder.
    const struct {
        const char *path;
        // With nullopt a note of any user matches. With an id, the path must carry that user's
        // segment, so the relative "memory/a.md" is a note without a user but not for u1.
        std::optional<QString> user;
        bool note;
    } cases[] = {
        {"/r/user_u1/projects/p/memory/a.md", std::nullopt, true},
        {"/r/user_u1/projects/p/memory/a.md", QStringLiteral("u1"), true},
        {"C:\\r\\user_u1\\projects\\p\\memory\\a.md", QStringLiteral("u1"), true},
        {"/r/user_u2/projects/p/memory/a.md", QStringLiteral("u1"), false},
        {"/r/user_u1/projects/p/memory/MEMORY.md", std::nullopt, false},
        {"/r/user_u1/projects/p/memory/Memory.MD", std::nullopt, false},
        {"/r/user_u1/projects/p/memory/sub/a.md", std::nullopt, false},
        {"/r/user_u1/projects/p/memory/a.txt", std::nullopt, false},
        {"memory/a.md", std::nullopt, true},
        {"memory/a.md", QStringLiteral("u1"), false},
        {"/r/community_memory/a.md", std::nullopt, false},
        {"/r/other/p/memory/a.md", std::nullopt, false},
        {"/x/memory/a.md", std::nullopt, false},
        {"projects/p/memory/a.md", QStringLiteral("u1"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isMemoryNotePath(QString::fromLatin1(c.path), c.user), c.note);
    }
}

}  // namespace TL_UNITY_ID
