/*
 * Fixes the text that the LSP formatters build from a language server's raw JSON, and the token
 * that getSymbolAtPosition finds in a file. Servers count lines and characters from zero and the
 * text counts from one, so range(3, 4) is shown as 4:5. The formatters differ on bad input: some
 * entries are dropped, some are shown with a placeholder, and others throw, and the tests pin
 * which is which. Files are given relative to the working folder where that is shorter.
 */
#include "tools/lsp_formatters.h"
#include "tools/lsp_symbol_context.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// A range one character wide. The expected texts use just its start, so the end is there to
// complete the shape.
Json range(int line, int character) {
    return Json{{"start", Json{{"line", line}, {"character", character}}}, {"end", Json{{"line", line}, {"character", character + 1}}}};
}
Json loc(const char *uri, int line, int character) { return Json{{"uri", uri}, {"range", range(line, character)}}; }

TEST(LspFormatters, DisplayPaths) {
    // The shorter form wins: "../other/a.c" has 12 characters against 17 for the absolute path,
    // while "../b/x.c" has 8 against 6. An empty working folder leaves the path absolute, and a
    // URI that is no file URI is shown as it came.
    const struct {
        const char *uri;
        const char *cwd;
        const char *shown;
    } cases[] = {
        {"file:///home/u/proj/src/a.c", "/home/u/proj", "src/a.c"},
        {"file:///home/u/other/a.c", "/home/u/proj", "../other/a.c"},
        {"file:///b/x.c", "/a", "/b/x.c"},  // relative form not shorter
        {"file:///x/y/z.c", "/home/u/proj", "/x/y/z.c"},  // "../../" shows absolutely
        {"file:///home/u/proj/a.c", "", "/home/u/proj/a.c"},
        {"untitled:doc", "/p", "untitled:doc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(formatUri(Json(c.uri), QString::fromLatin1(c.cwd)), QString::fromLatin1(c.shown));
    }
    EXPECT_EQ(formatUri(Json(), QStringLiteral("/p")), QStringLiteral("<unknown location>"));
}

TEST(LspFormatters, Definitions) {
    const QString cwd = QStringLiteral("/p");
    // A link carries two ranges. The selection range, which marks the name itself, is preferred:
    // (3, 4) gives 4:5. Once it is erased, the target range (1, 0) gives 2:1.
    Json link = Json{{"targetUri", "file:///p/a.c"}, {"targetRange", range(1, 0)}, {"targetSelectionRange", range(3, 4)}};
    EXPECT_EQ(formatGoToDefinitionResult(link, cwd), QStringLiteral("Defined in a.c:4:5"));
    link.erase("targetSelectionRange");
    EXPECT_EQ(formatGoToDefinitionResult(Json::array({link}), cwd), QStringLiteral("Defined in a.c:2:1"));
    EXPECT_EQ(formatGoToDefinitionResult(Json::array({loc("file:///p/a.c", 0, 0), loc("file:///p/b.c", 9, 2)}), cwd),
              QStringLiteral("Found 2 definitions:\n  a.c:1:1\n  b.c:10:3"));
    EXPECT_TRUE(formatGoToDefinitionResult(Json(), cwd).startsWith(QStringLiteral("No definition found.")));
    // An entry that is not an object throws here, whereas the references formatter drops an entry
    // with an unusable URI.
    EXPECT_THROW(formatGoToDefinitionResult(Json::array({1}), cwd), std::exception);
}

TEST(LspFormatters, References) {
    const QString cwd = QStringLiteral("/p");
    // Two or more references are grouped by file; a single one gets the short form without groups.
    EXPECT_EQ(formatFindReferencesResult(Json::array({loc("file:///p/a.c", 0, 0), loc("file:///p/a.c", 4, 2)}), cwd),
              QStringLiteral("Found 2 references across 1 files:\n\na.c:\n  Line 1:1\n  Line 5:3"));
    EXPECT_EQ(formatFindReferencesResult(Json::array({loc("file:///p/a.c", 0, 0)}), cwd), QStringLiteral("Found 1 reference:\n  a.c:1:1"));
    // The one entry is dropped for its numeric URI, and an empty remainder reads as nothing found.
    EXPECT_TRUE(formatFindReferencesResult(Json::array({Json{{"uri", 5}}}), cwd).startsWith(QStringLiteral("No references found.")));
}

TEST(LspFormatters, Hover) {
    // Contents may be an object with a value, a plain string, or an array mixing both, whose parts
    // are joined by a blank line. A range adds the position line in front.
    EXPECT_EQ(formatHoverResult(Json{{"contents", Json{{"kind", "markdown"}, {"value", "int x"}}}}), QStringLiteral("int x"));
    EXPECT_EQ(formatHoverResult(Json{{"contents", "doc"}, {"range", range(0, 4)}}), QStringLiteral("Hover info at 1:5:\n\ndoc"));
    EXPECT_EQ(formatHoverResult(Json{{"contents", Json::array({"a", Json{{"value", "b"}}})}}), QStringLiteral("a\n\nb"));
    EXPECT_TRUE(formatHoverResult(Json::object()).startsWith(QStringLiteral("No hover information available.")));
    EXPECT_THROW(formatHoverResult(Json{{"contents", Json::array({3})}}), std::exception);
}

TEST(LspFormatters, Symbols) {
    const QString cwd = QStringLiteral("/p");
    // The nested answer: each level is indented by two spaces. The protocol's symbol kinds end at
    // 26, so 27 is shown as Unknown, and an empty child list adds nothing.
    const Json tree = Json::array({Json{{"name", "Shape"},
                                        {"kind", 5},
                                        {"range", range(0, 0)},
                                        {"children", Json::array({Json{{"name", "area"}, {"kind", 6}, {"detail", "double()"}, {"range", range(1, 2)}},
                                                                  Json{{"name", "draw"}, {"kind", 27}, {"range", range(2, 2)}, {"children", Json::array()}}})}}});
    EXPECT_EQ(formatDocumentSymbolResult(tree, cwd),
              QStringLiteral("Document symbols:\nShape (Class) - Line 1\n  area (Method) double() - Line 2\n  draw (Unknown) - Line 3"));
    // The flat answer, where each symbol has a location. A kind given as the string "12" is not
    // converted and shows as Unknown, and an empty container leaves out the " in" part.
    const Json flat = Json::array({Json{{"name", "f"}, {"kind", 12}, {"location", loc("file:///p/a.c", 3, 0)}, {"containerName", "ns"}},
                                   Json{{"name", "g"}, {"kind", "12"}, {"location", loc("file:///p/b.c", 0, 0)}, {"containerName", ""}}});
    const QString workspace = QStringLiteral("Found 2 symbols in workspace:\n\na.c:\n  f (Function) - Line 4 in ns\n\nb.c:\n  g (Unknown) - Line 1");
    EXPECT_EQ(formatWorkspaceSymbolResult(flat, cwd), workspace);
    // A server may answer a document query with the flat form too; it is then laid out like the
    // workspace result.
    EXPECT_EQ(formatDocumentSymbolResult(flat, cwd), workspace);
}

TEST(LspFormatters, CallHierarchy) {
    const QString cwd = QStringLiteral("/p");
    const Json item = Json{{"name", "main"}, {"kind", 12}, {"uri", "file:///p/m.c"}, {"range", range(4, 0)}, {"detail", "int ()"}};
    EXPECT_EQ(formatPrepareCallHierarchyResult(Json::array({item}), cwd), QStringLiteral("Call hierarchy item: main (Function) - m.c:5 [int ()]"));
    // An item without a URI is still listed, with the placeholder and no line number.
    EXPECT_EQ(formatPrepareCallHierarchyResult(Json::array({item, Json{{"name", "x"}, {"kind", 13}}}), cwd),
              QStringLiteral("Found 2 call hierarchy items:\n  main (Function) - m.c:5 [int ()]\n  x (Variable) - <unknown location>"));
    // The second entry has no usable caller: it is part of the count of 2 but gets no line. The
    // call ranges (6, 3) and (7, 1) appear as 7:4 and 8:2.
    const Json incoming = Json::array({Json{{"from", item}, {"fromRanges", Json::array({range(6, 3), range(7, 1)})}}, Json{{"from", 1}}});
    EXPECT_EQ(formatIncomingCallsResult(incoming, cwd),
              QStringLiteral("Found 2 incoming calls:\n\nm.c:\n  main (Function) - Line 5 [calls at: 7:4, 8:2]"));
    EXPECT_EQ(formatOutgoingCallsResult(Json::array({Json{{"to", item}}}), cwd),
              QStringLiteral("Found 1 outgoing call:\n\nm.c:\n  main (Function) - Line 5"));
    EXPECT_EQ(formatOutgoingCallsResult(Json::array(), cwd), QStringLiteral("No outgoing calls found (this function calls nothing)"));
}

TEST(LspSymbolContext, FindsTheTokenUnderThePosition) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.c"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("int total = 0;\r\ntotal += step;\n" + QByteArray(40, 'w') + "\n");
    f.close();
    // Positions are zero-based here. Character 5 of "int total = 0;" is the "o", and the whole
    // token around it is returned.
    EXPECT_EQ(getSymbolAtPosition(path, 0, 5), QStringLiteral("total"));
    // Characters 6 and 7 of the second line are "+=", so a run of operator signs is one token as
    // well.
    EXPECT_EQ(getSymbolAtPosition(path, 1, 7), QStringLiteral("+="));
    EXPECT_EQ(getSymbolAtPosition(path, 1, 5), std::nullopt);  // a space
    // The 40 letters are cut to 30 and an ellipsis is added.
    EXPECT_EQ(getSymbolAtPosition(path, 2, 0), QString(30, QLatin1Char('w')) + QStringLiteral("\u2026"));
    EXPECT_EQ(getSymbolAtPosition(path, 9, 0), std::nullopt);
    EXPECT_EQ(getSymbolAtPosition(dir.filePath(QStringLiteral("missing")), 0, 0), std::nullopt);

    // A file larger than the 64 KiB read: lines before the buffer's last still work.
    const QString big = dir.filePath(QStringLiteral("big.c"));
    QFile b(big);
    ASSERT_TRUE(b.open(QIODevice::WriteOnly));
    QByteArray body;
    while (body.size() < 70000) body += "alpha beta\n";
    b.write(body);
    b.close();
    EXPECT_EQ(getSymbolAtPosition(big, 0, 0), QStringLiteral("alpha"));
    const qint64 lastInBuffer = QByteArray(body.left(65536)).count('\n');
    EXPECT_EQ(getSymbolAtPosition(big, lastInBuffer, 0), std::nullopt);
}

}  // namespace

}  // namespace TL_UNITY_ID
