// The content of MCP results: what the model reads, what is saved, what the card shows.
#include "services/mcp/mcp_output_storage.h"
#include "services/mcp/mcp_result_content.h"
#include "services/mcp/progress_reporter.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "support/mcp_recording_saver.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Encodes a solid red square in memory and returns it as base64, giving the tests a payload that
// really decodes as an image. The buffer writes straight into the byte array, so the array is read
// after the save.
QString pngBase64(int side = 4) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

using test::RecordingSaver;

// Takes the text of a JSON array and returns its elements as separate blocks, the form the content
// functions accept.
std::vector<Json> blocksOf(const char *json) {
    std::vector<Json> out;
    for (const Json &b : Json::parse(json)) out.push_back(b);
    return out;
}

}  // namespace

TEST(McpOutputStorage, ExtensionsSizesAndThousands) {
    // Upper case and parameters do not matter: "Image/JPEG; q=1" is looked up as image/jpeg. The
    // near miss image/jpg is not a known type and falls back to bin, as a missing type does.
    EXPECT_EQ(extensionForMimeType(QStringLiteral("Image/JPEG; q=1")), QStringLiteral("jpg"));
    EXPECT_EQ(extensionForMimeType(QStringLiteral("image/jpg")), QStringLiteral("bin"));
    EXPECT_EQ(extensionForMimeType(std::nullopt), QStringLiteral("bin"));
    EXPECT_EQ(extensionForMimeType(QStringLiteral("application/pdf")), QStringLiteral("pdf"));
    // Units step at 1024, not 1000. 1023 is still written in bytes, 1536 / 1024 gives 1.5KB, and a
    // whole result such as 2048 / 1024 is written without a decimal part.
    const struct { qint64 bytes; const char *text; } sizes[] = {
        {1023, "1023 bytes"}, {1024, "1KB"}, {1536, "1.5KB"}, {2048, "2KB"}, {1048576, "1MB"}, {qint64(1) << 30, "1GB"}};
    for (const auto &c : sizes) EXPECT_EQ(formatFileSize(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
    EXPECT_EQ(withThousands(1234567), QStringLiteral("1,234,567"));
    // The sign is kept out of the grouping, so -1000 becomes -1,000 and the minus is not counted
    // as a digit.
    EXPECT_EQ(withThousands(-1000), QStringLiteral("-1,000"));
    EXPECT_EQ(withThousands(999), QStringLiteral("999"));
    const QString suffix = randomSuffix();
    EXPECT_EQ(suffix.size(), 6);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z0-9]{6}$")).match(suffix).hasMatch());
}

TEST(McpOutputStorage, SchemaSketchAndFormatLines) {
    EXPECT_EQ(inferCompactSchema(Json::parse(R"([{"type":"text","text":"x"}])")), QStringLiteral("[{type: string, text: string}]"));
    Json eleven = Json::object();
    // Eleven keys are more than the sketch lists, so it has to end with an ellipsis. This keeps
    // the description of a large object short.
    for (int i = 0; i < 11; ++i) eleven["k" + std::to_string(i)] = i;
    EXPECT_TRUE(inferCompactSchema(eleven).endsWith(QStringLiteral(", ...}")));
    // Nesting is cut as well: the objects under the top level and under a are opened, while the
    // one under b is reduced to {...}.
    EXPECT_EQ(inferCompactSchema(Json::parse(R"({"a":{"b":{"c":1}}})")), QStringLiteral("{a: {b: {...}}}"));
    EXPECT_EQ(inferCompactSchema(Json::parse(R"({"a":[],"b":null,"c":true})")), QStringLiteral("{a: [], b: null, c: boolean}"));
    // A plain tool result is described as text even when a schema is passed. The schema is used
    // for a content array, and structured content without one is simply called JSON.
    EXPECT_EQ(getFormatDescription(McpResultType::toolResult, QStringLiteral("x")), QStringLiteral("Plain text"));
    EXPECT_EQ(getFormatDescription(McpResultType::structuredContent, std::nullopt), QStringLiteral("JSON"));
    EXPECT_EQ(getFormatDescription(McpResultType::contentArray, QStringLiteral("[]")), QStringLiteral("JSON array with schema: []"));
    // The length is passed in as a number and appears grouped, 100004 as 100,004. The start and
    // the end of the text are fixed here because the model acts on this wording.
    const QString instructions = getLargeOutputInstructions(QStringLiteral("/t/f.txt"), 100004, QStringLiteral("Plain text"));
    EXPECT_TRUE(instructions.startsWith(
        QStringLiteral("Error: result (100,004 characters) exceeds maximum allowed tokens. Output has been saved to /t/f.txt.\nFormat: Plain text\n")));
    EXPECT_TRUE(instructions.endsWith(QStringLiteral("you MUST explicitly state this.***\n")));
}

TEST(McpOutputStorage, PersistsIntoTheProjectToolResultsFolderOrReportsNothing) {
    QTemporaryDir root;
    // The storage root has to be redirected before the first save. The files then land in the
    // temporary folder and are removed with it, and toolResultsPath() below resolves to the same
    // place.
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    const auto saved = persistMcpBinaryContent("abc", QStringLiteral("application/pdf"), QStringLiteral("mcp-x-blob-1-aaaaaa"),
                                               QStringLiteral("p1"), QStringLiteral("u1"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->ext, QStringLiteral("pdf"));
    // The size is the number of raw bytes written, three for "abc".
    EXPECT_EQ(saved->size, 3);
    EXPECT_EQ(saved->filepath, FileToolsSandbox::toolResultsPath(QStringLiteral("u1"), QStringLiteral("p1")) +
                                   QStringLiteral("/mcp-x-blob-1-aaaaaa.pdf"));
    QFile file(saved->filepath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("abc"));
    // A second result under the same name (the same tool, the same millisecond) leaves the first.
    const auto second = persistMcpBinaryContent("def", QStringLiteral("application/pdf"), QStringLiteral("mcp-x-blob-1-aaaaaa"),
                                                QStringLiteral("p1"), QStringLiteral("u1"));
    ASSERT_TRUE(second);
    // The counter goes before the extension, so the second file is still recognised as a PDF.
    EXPECT_TRUE(second->filepath.endsWith(QStringLiteral("/mcp-x-blob-1-aaaaaa-1.pdf"))) << second->filepath.toStdString();
    QFile secondFile(second->filepath);
    ASSERT_TRUE(secondFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(secondFile.readAll(), QByteArray("def"));
    // The first file is still open and its position is at the end after the earlier read. Without
    // going back to the start, readAll() would return nothing and the comparison would fail.
    file.seek(0);
    EXPECT_EQ(file.readAll(), QByteArray("abc"));
    // No project: nothing saved, no exception.
    EXPECT_FALSE(persistMcpBinaryContent("abc", std::nullopt, QStringLiteral("b"), QString(), QStringLiteral("u1")));
}

TEST(McpResultContent, TransformsEachKindOfBlockIntoModelLines) {
    // Nine blocks go in and seven lines come out. The empty text, the image without data and the
    // unknown kind add nothing, which leaves six, and the image resource yields two lines: its
    // heading and a notice about the picture.
    RecordingSaver saver;
    const QString png = pngBase64();
    Json blocks = Json::array();
    blocks.push_back(Json{{"type", "text"}, {"text", "hello"}});
    blocks.push_back(Json{{"type", "text"}, {"text", ""}});
    blocks.push_back(Json{{"type", "image"}, {"data", toStd(png)}, {"mimeType", "image/png"}});
    blocks.push_back(Json{{"type", "image"}, {"data", ""}});
    blocks.push_back(Json{{"type", "resource_link"}, {"name", "Doc"}, {"uri", "test://d"}, {"description", "a doc"}});
    blocks.push_back(Json{{"type", "resource"}, {"resource", {{"uri", "test://t"}, {"text", "inline text"}}}});
    // The size reported for this blob is that of the decoded bytes: eight base64 characters stand
    // for six bytes, less two for the padding, which gives 4.
    blocks.push_back(Json{{"type", "resource"}, {"resource", {{"uri", "test://p"}, {"mimeType", "application/pdf"}, {"blob", "JVBERg=="}}}});
    blocks.push_back(Json{{"type", "resource"}, {"resource", {{"uri", "test://i"}, {"mimeType", "image/png"}, {"blob", toStd(png)}}}});
    blocks.push_back(Json{{"type", "unknown_kind"}, {"text", "ignored"}});
    const McpTransformedBlocks out = transformMcpResultBlocks(std::vector<Json>(blocks.begin(), blocks.end()), saver.saver(), QStringLiteral("srv"));
    const QStringList lines = out.text.split(u'\n');
    ASSERT_EQ(lines.size(), 7) << out.text.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("hello"));
    // The model reads a notice in place of the picture. The picture itself is passed on through
    // photoRefs, which is why both the image block and the image resource add an entry there.
    EXPECT_EQ(lines[1], QStringLiteral("<image from MCP server \"srv\" attached as a follow-up user message>"));
    EXPECT_EQ(lines[2], QStringLiteral("[Resource link: Doc] test://d (a doc)"));
    EXPECT_EQ(lines[3], QStringLiteral("[Resource from srv at test://t] inline text"));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("[Resource from srv at test://p] Binary content (application/pdf, 4 bytes) saved to ")));
    EXPECT_TRUE(lines[4].endsWith(QStringLiteral(".pdf")));
    // The heading of an image resource ends in a space with nothing after it, since the picture is
    // described by the following line. A text or binary resource continues on the heading's own
    // line.
    EXPECT_EQ(lines[5], QStringLiteral("[Resource from srv at test://i] "));
    EXPECT_EQ(lines[6], QStringLiteral("<image from MCP resource test://i attached as a follow-up user message>"));
    ASSERT_EQ(out.photoRefs.size(), 2u);
    EXPECT_TRUE(out.photoRefs[0].sourceUrl.startsWith(QStringLiteral("file:")));
    EXPECT_TRUE(QUrl(out.photoRefs[0].sourceUrl).toLocalFile().endsWith(QStringLiteral(".jpg"))) << out.photoRefs[0].sourceUrl.toStdString();  // re-encoded as JPEG
    EXPECT_EQ(out.blocks.size(), 7u);
    // The server name is part of the file name given to the saver, so a saved file can be traced
    // back to its server.
    EXPECT_TRUE(saver.calls[0].second.startsWith(QStringLiteral("mcp-srv-blob-")));
}

TEST(McpResultContent, UnsavablePayloadsAndBadBase64) {
    RecordingSaver saver;
    // A saver that fails must not lose the whole result: the failure is written into the text with
    // the type and the decoded size, four unpadded characters being 3 bytes.
    saver.fail = true;
    const McpTransformedBlocks out = transformMcpResultBlocks(
        blocksOf(R"([{"type":"audio","data":"AAAA","mimeType":"audio/wav"}])"), saver.saver(), QStringLiteral("s"));
    EXPECT_EQ(out.text, QStringLiteral("[Audio from s] Binary content (audio/wav, 3 bytes) could not be saved to disk: write failed"));
    // Base64 that cannot be decoded is treated differently from a failed save: the transformation
    // throws and returns no partial result.
    EXPECT_THROW(transformMcpResultBlocks(blocksOf(R"([{"type":"image","data":"!!notbase64!!"}])"), saver.saver(), QStringLiteral("s")),
                 McpContentError);
}

TEST(McpResultContent, StripsLongPayloadsOnly) {
    // The two strings sit on either side of the limit: 128 characters are kept and 129 are
    // replaced by a note with their length.
    const std::string exact(128, 'A');
    const std::string longer(129, 'A');
    const Json stripped = stripMcpBinaryPayload(
        Json{{"type", "image"}, {"data", longer}, {"resource", {{"blob", longer}, {"text", longer}}}});
    EXPECT_EQ(stripped["data"], "<base64 omitted: 129 chars>");
    EXPECT_EQ(stripped["resource"]["blob"], "<base64 omitted: 129 chars>");
    // This value is as long as the two that were replaced, but text is not a payload field, so it
    // stays whole.
    EXPECT_EQ(stripped["resource"]["text"], longer);
    EXPECT_EQ(stripMcpBinaryPayload(Json{{"data", exact}})["data"], exact);
}

TEST(McpResultContent, NormalFormAndSummary) {
    const Json normal = normalizeMcpContent(blocksOf(
        R"([{"type":" Image ","mimeType":"image/png","data":"x"},{"uri":"u","text":"t"},{"type":"text","text":"hi"}])"));
    // The type is trimmed and put in lower case, mimeType and data get their normal names, and raw
    // keeps the block just as it came, spaces included. Comparing the dumped text fixes the order
    // of the keys too.
    EXPECT_EQ(normal[0].dump(), R"({"type":"image","mime_type":"image/png","data_base64":"x","raw":{"type":" Image ","mimeType":"image/png","data":"x"}})");
    EXPECT_EQ(normal[1]["type"], "unknown");
    EXPECT_EQ(normal[1]["raw"]["text"], "t");
    // A missing type is tolerated and gives an unknown block, whereas a type that is present but
    // not a string is an error.
    EXPECT_THROW(normalizeMcpContentBlock(Json{{"type", 3}}), McpContentError);
    const std::vector<Json> normalBlocks(normal.begin(), normal.end());
    EXPECT_EQ(summarizeMcpContent(normalBlocks), QStringLiteral("[image block]\n[unknown block]\nhi"));
    // The text has 25 letters and the limit is 10, so ten letters are kept and the marker follows
    // on a line of its own. The marker is not counted in the limit.
    EXPECT_EQ(summarizeMcpContent(blocksOf(R"([{"type":"text","text":"abcdefghijklmnopqrstuvwxy"}])"), 10),
              QStringLiteral("abcdefghij\n...(truncated)"));
    EXPECT_EQ(summarizeMcpContent(blocksOf(R"([{"type":"resource_link","uri":"u"},{"type":"resource"}])")),
              QStringLiteral("[resource] (unnamed resource) <u>\n[resource] (resource)"));
}

TEST(McpResultContent, DisplayTextOfTheCard) {
    const QString body(300, u'b');
    // The text block is itself a JSON object with one long string among short values. The long
    // string becomes the displayed text, and the JSON at its end is indented for reading.
    const Json unwrap{{"id", 7}, {"body", toStd(body + QStringLiteral("\n{\"a\":1}"))}, {"status", "open"}};
    const std::vector<Json> one{Json{{"type", "text"}, {"text", unwrap.dump()}}};
    const QString display = formatMcpDisplayText(one);
    EXPECT_TRUE(display.startsWith(body));
    EXPECT_TRUE(display.endsWith(QStringLiteral("{\n  \"a\": 1\n}")));
    // The short members left over from the unwrapping are not dropped: they form this one-line
    // summary in their original order.
    EXPECT_EQ(mcpUnwrapExtrasSummary(one), QStringLiteral("id: 7 · status: open"));
    // A small flat object is shown as one line per key, with the names padded to the longest: "a"
    // gets a space so that its colon lines up with the one after "bb".
    EXPECT_EQ(formatMcpTextBlock(QStringLiteral(R"({"a":1,"bb":"x"})")), QStringLiteral("a : 1\nbb: x"));
    // Thirteen keys are too many for the aligned form, so the display falls back to JSON indented
    // by two spaces.
    Json thirteen = Json::object();
    for (int i = 0; i < 13; ++i) thirteen["k" + std::to_string(i)] = i;
    EXPECT_EQ(formatMcpTextBlock(fromStd(thirteen.dump())), fromStd(thirteen.dump(2)));
    // An image leaves a placeholder, while a text block of nothing but spaces leaves no line, not
    // even an empty one.
    EXPECT_EQ(formatMcpDisplayText(blocksOf(R"([{"type":"image"},{"type":"text","text":"x"},{"type":"text","text":"  "}])")),
              QStringLiteral("[Image]\nx"));
    EXPECT_EQ(estimateMcpContentTokens(blocksOf(R"([{"type":"text","text":"12345678"},{"type":"image"},{"type":"audio"}])")), 1602);
    const auto slack = tryMcpSlackSendCompact(
        blocksOf(R"([{"type":"text","text":"{\"ok\":true,\"message_link\":\"https://acme-1.slack.com/archives/C0123/p1700\"}"}])"));
    ASSERT_TRUE(slack);
    // The channel label is taken from the link: the path segment after archives, C0123, with a #
    // in front. The message identifier behind it is not shown.
    EXPECT_EQ(slack->first, QStringLiteral("#C0123"));
    EXPECT_FALSE(tryMcpSlackSendCompact(
        blocksOf(R"([{"type":"text","text":"{\"message_link\":\"https://acme.example.com/archives/C1/p1\"}"}])")));
}

TEST(McpProgressReporter, EntriesKeepWhatTheyKnewAndCancelCallsBack) {
    McpProgressReporter reporter;
    int published = 0;
    // Counts the change signals, so the test can also tell when a call publishes nothing.
    QObject::connect(&reporter, &McpProgressReporter::stateChanged, [&] { ++published; });
    reporter.start(QStringLiteral("a"));
    const QDateTime first = reporter.state().value(QStringLiteral("a")).startedAt;
    // Starting the same key again must not reset the clock: the entry keeps the start time it
    // already had.
    reporter.start(QStringLiteral("a"));
    EXPECT_EQ(reporter.state().value(QStringLiteral("a")).startedAt, first);
    reporter.report(QStringLiteral("a"), QStringLiteral("step 1"), 5, 10);
    // A value left out means "unchanged", not "cleared". The message and the total of 10 survive
    // this report, so progress 6 gives 6 / 10 = 0.6.
    reporter.report(QStringLiteral("a"), std::nullopt, 6, std::nullopt);
    const McpToolProgress entry = reporter.state().value(QStringLiteral("a"));
    EXPECT_EQ(entry.message, QStringLiteral("step 1"));
    EXPECT_EQ(entry.ratio(), 0.6);
    // Progress beyond the total is capped: 12 of 10 gives 1.0, not 1.2. A total of zero gives no
    // ratio at all, which avoids a division by zero.
    EXPECT_EQ(entry.copyWith(12, 10, std::nullopt).ratio(), 1.0);
    EXPECT_FALSE(entry.copyWith(std::nullopt, 0, std::nullopt).ratio());
    // A report for a key that was not started creates the entry, so early progress is not lost.
    reporter.report(QStringLiteral("b"), std::nullopt, 1, std::nullopt);
    EXPECT_TRUE(reporter.state().contains(QStringLiteral("b")));

    int calls = 0;
    // The exception must stay inside cancel(). The callback also stays registered after it ran, so
    // the two cancel calls below bring the count to 2, and the request is marked on the entry all
    // the same.
    reporter.registerCancel(QStringLiteral("a"), [&] {
        ++calls;
        throw std::runtime_error("boom");
    });
    reporter.cancel(QStringLiteral("a"));
    reporter.cancel(QStringLiteral("a"));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(reporter.state().value(QStringLiteral("a")).cancelRequested);
    // A callback without an entry is called; nothing is published.
    const int before = published;
    reporter.registerCancel(QStringLiteral("c"), [&] { ++calls; });
    reporter.cancel(QStringLiteral("c"));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(published, before);
    // A key with neither an entry nor a callback is ignored without an error.
    reporter.cancel(QStringLiteral("nothing"));
    EXPECT_EQ(published, before);
    // Clearing removes the callback together with the entry, so the cancel that follows leaves the
    // count at 3 and does not bring the entry back.
    reporter.clear(QStringLiteral("a"));
    reporter.cancel(QStringLiteral("a"));
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(reporter.state().contains(QStringLiteral("a")));
}

}  // namespace TL_UNITY_ID
