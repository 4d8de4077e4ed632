/*
 * Runs the vision pre-analysis pass against local servers and checks what it sends, logs and
 * inserts into a conversation. The tests first cover choosing the image message and turning an
 * image address into a data URL, then run the whole pass through a fixture. There the images come
 * from a temporary folder or a loopback image host, and a scripted model server plays back the
 * queued answers. A success inserts a meta message with the analysis behind the image message, and
 * that message is what makes a later run skip it. The fixture keeps the log lines of successive
 * runs in one list, so a test with several runs clears it between them.
 */
#include "services/vision/vision_pre_analysis.h"

#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "constants/prompt_library.h"
#include "services/api/open_ai_client.h"
#include "services/state/session_cost_accumulator.h"
#include "services/api/cc_message_packer.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/scripted_model_server.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::ScriptedModelServer;
using tl::test::ScriptedTurn;

namespace {

// The lengths are given because both literals contain NUL bytes, at which a QByteArray built
// without a length would stop. They must match the bytes written: 16 here and 13 below.
const QByteArray kPng = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const QByteArray kJpeg = QByteArray("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01", 13);

QString dataUrl(const char *type, const QByteArray &bytes) {
    return QStringLiteral("data:%1;base64,%2").arg(QLatin1String(type), QString::fromLatin1(bytes.toBase64()));
}

// The references are numbered from 0 in the order of the addresses.
std::shared_ptr<UserMessage> imageMessage(const QString &text, const QStringList &urls) {
    auto message = std::make_shared<UserMessage>(text);
    std::vector<ChatImageRef> refs;
    for (int i = 0; i < urls.size(); ++i) refs.push_back({i, urls[i], std::nullopt});
    message->photoRefs = refs;
    return message;
}

// Builds the marker the pass itself leaves behind. Both the text prefix and isMeta matter: the
// same prefix in a message that isn't meta doesn't count as an analysis.
std::shared_ptr<UserMessage> description(const QString &analysis) {
    auto message = std::make_shared<UserMessage>(QStringLiteral("[Vision pre-analysis]:\n") + analysis);
    message->isMeta = true;
    return message;
}

// An image host on loopback: fixed bodies under fixed paths.
class ImageHost {
public:
    // Port 0 lets the system pick a free port, so two hosts can run in one test. The port field
    // stays 0 if listening fails, which tests can check before using the addresses.
    ImageHost() {
        server.route("/counted", [this] {
            // Counts requests to this path alone, so a test that relies on hits has to use
            // /counted.
            ++hits;
            return QHttpServerResponse(QByteArray("image/png"), kPng);
        });
        // This route and /webp declare a type that disagrees with the bytes, so a result based on
        // the header would differ from one based on the content.
        server.route("/octet", [] { return QHttpServerResponse(QByteArray("application/octet-stream"), kJpeg); });
        server.route("/jpeg", [] { return QHttpServerResponse(QByteArray("image/jpeg; charset=binary"), kJpeg); });
        server.route("/webp", [] { return QHttpServerResponse(QByteArray("image/webp"), kPng); });
        server.route("/gone", [] { return QHttpServerResponse(QHttpServerResponse::StatusCode::NotFound); });
        port = server.listen(QHostAddress::LocalHost, 0);
    }
    QString url(const char *path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)); }
    QUrl base() const { return QUrl(url("")); }

    QHttpServer server;
    quint16 port = 0;
    int hits = 0;
};

// A vision client talking to the scripted model server, with a loaded prompt library.
struct VisionPreAnalysisRun : ::testing::Test {
    // The order matters: the server's address is known once it has started, and the client is
    // built from the filled-in settings. A failed ASSERT in SetUp keeps the test body from
    // running.
    void SetUp() override {
        ASSERT_TRUE(models.start());
        sub.baseUrl = models.baseUrl();
        sub.model = "vision-1";
        sub.apiKey = "k";
        sub.inputPricePerMtok = 1;
        client = std::make_unique<OpenAiClient>(LlmProviderConfig{sub.baseUrl, sub.apiKey, sub.model, 0.3, 256, {}}, sub);
        test::runTask(library.loadAll());
        ASSERT_TRUE(files.isValid());
        // No storage address is set, so by default images can come from the temporary folder
        // alone. Tests that use an image host replace sources before they run.
        sources = ChatImageSources(files.path(), QUrl());
    }

    // Taking the client and the prompts as pointers lets a test pass null for either. Cost and log
    // lines go to the fixture's members and add up over several runs.
    void run(MessageList &messages, OpenAiClient *visionClient, const PromptLibrary *prompts) {
        test::runTask(runVisionPreAnalysis(messages, visionClient, prompts, &cost,
                                           [this](const QString &line) { lines << line; }, sources, http));
    }
    void run(MessageList &messages) { run(messages, client.get(), &library); }

    // The file object is destroyed on return, which closes the file and writes out its buffer
    // before the caller uses the address.
    QString writeFile(const QString &name, const QByteArray &bytes) {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return QUrl::fromLocalFile(path).toString();
    }
    // The chunks arrive as separate pieces of one streamed answer. The turn must be queued before
    // the run that consumes it.
    void answer(const QStringList &chunks) {
        ScriptedTurn turn;
        turn.textChunks = chunks;
        models.enqueue(turn);
    }
    // Needs at least one recorded request, since constLast() may not be called on an empty list.
    Json lastRequestMessages() const { return models.requests().constLast().json["messages"]; }

    ScriptedModelServer models;
    AiSubModel sub;
    std::unique_ptr<OpenAiClient> client;
    PromptLibrary library;
    SessionCostAccumulator cost;
    std::shared_ptr<QNetworkAccessManager> http = std::make_shared<QNetworkAccessManager>();
    QTemporaryDir files;
    ChatImageSources sources;
    QStringList lines;
};

}  // namespace

// The newest message with image references wins, unless an analysis follows it. A marker also
// covers older image messages before it: with older, newer, marker, nothing is picked, not even
// the older one.
TEST(VisionPreAnalysisSource, PicksTheNewestUnanalysedImageMessage) {
    auto older = imageMessage("first", {"file:///a.png"});
    auto newer = imageMessage("second", {"file:///b.png"});
    auto plain = std::make_shared<UserMessage>("just text");
    auto emptyRefs = std::make_shared<UserMessage>("no images");
    // A reference list that is present but empty counts as no images, so this message is passed
    // over like plain text.
    emptyRefs->photoRefs = std::vector<ChatImageRef>{};
    auto notMeta = std::make_shared<UserMessage>("[Vision pre-analysis]:\ntyped by the user");
    auto assistant = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{"ok"}});

    const struct {
        const char *name;
        MessageList messages;
        MessagePtr expected;
    } cases[] = {
        {"no images", {plain, assistant}, nullptr},
        {"newest image message", {older, assistant, newer, plain, emptyRefs}, newer},
        {"already analysed", {older, newer, description("x"), assistant}, nullptr},
        {"older one analysed, newer not", {older, description("x"), newer}, newer},
        {"marker must be meta", {newer, notMeta}, newer},
        {"empty list", {}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Compares pointers, so the result must be the very message in the list and not an equal
        // one.
        EXPECT_EQ(pickVisionPreAnalysisSource(c.messages), c.expected);
    }
}

// Photos are read only from the chat-images folder and the storage host, and only bytes that
// sniff as an image are sent; the served content type does not count.
TEST(VisionPreAnalysisDownload, DataUrlsOnlyFromTheUsersImageSources) {
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    ASSERT_TRUE(dir.isValid() && elsewhere.isValid());
    const auto write = [](const QTemporaryDir &in, const char *name, const QByteArray &bytes) {
        QFile file(in.filePath(QLatin1String(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return QUrl::fromLocalFile(file.fileName()).toString();
    };
    ImageHost storage;
    ImageHost other;
    ASSERT_NE(storage.port, 0);
    ASSERT_NE(other.port, 0);
    const ChatImageSources sources(dir.path(), storage.base());
    auto http = std::make_shared<QNetworkAccessManager>();
    // The link lies inside the allowed folder but leads out of it, so checking the path as written
    // wouldn't be enough. It is made before its target exists; the target is written on the next
    // line.
    QFile::link(elsewhere.filePath("outside.png"), dir.filePath("link.png"));
    write(elsewhere, "outside.png", kPng);

    // The write calls run while the table is being built, so the files exist before the first row
    // is tried.
    const struct {
        const char *name;
        QString address;
        std::optional<QString> expected;
    } cases[] = {
        {"jpeg file by its bytes", write(dir, "photo.png", kJpeg), dataUrl("image/jpeg", kJpeg)},
        {"bytes that are no image", write(dir, "notes.bin", "0123456789abcdef"), std::nullopt},
        {"empty file", write(dir, "empty.png", ""), std::nullopt},
        {"missing file", QUrl::fromLocalFile(dir.filePath("missing.png")).toString(), std::nullopt},
        {"file outside the folder", QUrl::fromLocalFile(elsewhere.filePath("outside.png")).toString(), std::nullopt},
        {"link out of the folder", QUrl::fromLocalFile(dir.filePath("link.png")).toString(), std::nullopt},
        {"octet-stream served", storage.url("/octet"), dataUrl("image/jpeg", kJpeg)},
        {"bytes win over the header", storage.url("/webp"), dataUrl("image/png", kPng)},
        {"not found", storage.url("/gone"), std::nullopt},
        {"another host", other.url("/counted"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::runTask(downloadAsDataUrl(c.address, sources, http)), c.expected);
    }
    // The path would have served a valid PNG, so the missing result alone couldn't tell a refused
    // address from a failed download; the counter can.
    EXPECT_EQ(other.hits, 0) << "a host that is not the storage host is never asked";
}

// One good and one missing image: the request carries the good one, the log names the missing one,
// and the analysis is inserted between the source and the message after it.
TEST_F(VisionPreAnalysisRun, OneFailedDownloadStillAnalysesTheOther) {
    const QString good = writeFile("cat.png", kPng);
    // A file name of over 90 characters makes the address longer than 80, so the cut in the log
    // line shows.
    const QString missing = QUrl::fromLocalFile(files.filePath(QString(90, 'm') + ".png")).toString();
    auto before = std::make_shared<UserMessage>("earlier");
    auto source = imageMessage("  What is in this picture?\n", {good, missing});
    auto after = std::make_shared<AttachmentMessage>();
    MessageList messages = {before, source, after};
    // The spaces at both ends test trimming and the one between the chunks must survive: joined
    // and trimmed this gives "A cat on a mat.", which is the chars=15 in the log.
    answer({"  A cat ", "on a mat.  "});

    run(messages);

    ASSERT_EQ(models.requests().size(), 1);
    // The question is sent without its surrounding blanks and line break, followed by one image
    // part; the failed download leaves no trace in the request.
    const Json expected = {
        {{"role", "system"}, {"content", library.body("vision-chat-assist")}},
        {{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", "What is in this picture?"}},
           {{"type", "image_url"}, {"image_url", {{"url", dataUrl("image/png", kPng)}}}}}}},
    };
    EXPECT_EQ(lastRequestMessages(), expected);
    EXPECT_EQ(cost.totalInputTokens, 12);  // the call counts for the session

    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1], source);
    const auto *inserted = messages[2]->as<UserMessage>();
    ASSERT_TRUE(inserted);
    EXPECT_TRUE(inserted->isMeta);
    EXPECT_EQ(inserted->content, "[Vision pre-analysis]:\nA cat on a mat.");
    // The attachment moved from index 2 to 3, so the analysis went in directly behind its source
    // and not at the end of the list.
    EXPECT_EQ(messages[3], after);

    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("    vision pre-analysis: download failed → ") + missing.left(80));
    // The duration varies from run to run, so it is matched as digits while the rest of the line
    // is fixed.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^    vision pre-analysis \\d+ms · images=1 · chars=15$"))
                    .match(lines[1])
                    .hasMatch())
        << lines[1].toStdString();

    // The marker makes the next turn skip this image message.
    lines.clear();
    run(messages);
    // Still the one request from the first run: the skip is decided before anything is downloaded
    // or sent.
    EXPECT_EQ(models.requests().size(), 1);
    EXPECT_EQ(lines, QStringList{"    vision pre-analysis skip: no new image refs"});
    EXPECT_EQ(messages.size(), 4u);
}

// The text is blank and trims to nothing, so no text part is sent, not even an empty one. This is
// also the run that fetches its image over HTTP from the storage host.
TEST_F(VisionPreAnalysisRun, ImageOnlyMessageSendsOnlyImageParts) {
    ImageHost host;
    ASSERT_NE(host.port, 0);
    sources = ChatImageSources(files.path(), host.base());
    auto source = imageMessage(" \n ", {host.url("/octet")});
    MessageList messages = {source};
    answer({"A receipt."});

    run(messages);

    // Index 0 is the system prompt and index 1 the user message.
    const Json content = lastRequestMessages()[1]["content"];
    const Json expected = {{{"type", "image_url"}, {"image_url", {{"url", dataUrl("image/jpeg", kJpeg)}}}}};
    EXPECT_EQ(content, expected);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(*messages[1]->content(), "[Vision pre-analysis]:\nA receipt.");
}

// The blocks share one fixture, so the log is cleared between them, while the request count runs
// on and is checked at the end.
TEST_F(VisionPreAnalysisRun, EveryOtherFailureLeavesTheConversationAlone) {
    const QString good = writeFile("cat.png", kPng);
    const QString missing = QUrl::fromLocalFile(files.filePath("gone.png")).toString();
    // The copy taken before the run holds the same message pointers, so an inserted, removed or
    // replaced message makes the lists differ.
    const auto unchanged = [](const MessageList &messages, const MessageList &before) { return messages == before; };

    {
        SCOPED_TRACE("no vision client");
        MessageList messages = {imageMessage("", {good})};
        const MessageList before = messages;
        run(messages, nullptr, &library);
        EXPECT_EQ(lines, QStringList{"    vision pre-analysis skip: visionClient=null"});
        EXPECT_TRUE(unchanged(messages, before));
    }
    {
        SCOPED_TRACE("no prompt library");
        lines.clear();
        MessageList messages = {imageMessage("", {good})};
        run(messages, client.get(), nullptr);
        EXPECT_EQ(lines, QStringList{"    vision pre-analysis skip: promptLibrary=null"});
    }
    {
        SCOPED_TRACE("every download failed");
        lines.clear();
        // The same missing address twice counts as 2 images; repeated references aren't merged in
        // the count.
        MessageList messages = {imageMessage("look", {missing, missing})};
        const MessageList before = messages;
        run(messages);
        ASSERT_FALSE(lines.isEmpty());
        // The last line is checked because the individual failed downloads are logged before this
        // summary.
        EXPECT_EQ(lines.constLast(), "    vision pre-analysis skip: downloads failed 2 images (0 downloaded)");
        EXPECT_TRUE(unchanged(messages, before));
    }
    {
        SCOPED_TRACE("the vision model fails");
        lines.clear();
        ScriptedTurn failing;
        failing.httpStatus = 500;
        failing.errorBody = "busy";
        // The HTTP error ends up as a single log line instead of an exception, and the line with
        // duration and counts isn't written.
        models.enqueue(failing);
        MessageList messages = {imageMessage("look", {good})};
        const MessageList before = messages;
        run(messages);
        EXPECT_EQ(lines, QStringList{"    vision pre-analysis failed: LLM HTTP 500: busy"});
        EXPECT_TRUE(unchanged(messages, before));
    }
    {
        SCOPED_TRACE("empty analysis");
        lines.clear();
        // The model does answer here, so the line with the counts comes first. After trimming, 0
        // characters are left and nothing is inserted.
        answer({"  \n "});
        MessageList messages = {imageMessage("look", {good})};
        const MessageList before = messages;
        run(messages);
        ASSERT_EQ(lines.size(), 2);
        EXPECT_TRUE(lines[0].endsWith(" · images=1 · chars=0")) << lines[0].toStdString();
        EXPECT_EQ(lines[1], "    vision pre-analysis skip: analysis was empty");
        EXPECT_TRUE(unchanged(messages, before));
    }
    // One request for the failing model and one for the empty analysis; the three blocks before
    // them stop without calling the model.
    EXPECT_EQ(models.requests().size(), 2);
}

// A photo on a host that is not the storage host stays its "[Image #n]" text: nothing is
// fetched and the vision model is not called.
TEST_F(VisionPreAnalysisRun, APhotoOffTheStorageHostIsNotFetched) {
    ImageHost storage;
    ImageHost other;
    sources = ChatImageSources(files.path(), storage.base());
    // The path serves a real PNG, so it is the address alone that keeps the image from being used.
    MessageList messages = {imageMessage("look", {other.url("/counted")})};
    run(messages);
    EXPECT_EQ(other.hits, 0);
    EXPECT_TRUE(models.requests().isEmpty());
    EXPECT_EQ(messages.size(), 1u);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.constLast(), "    vision pre-analysis skip: downloads failed 1 images (0 downloaded)");
}

// A library that was never loaded throws out of the pass, unlike a null library, which is logged
// and skipped.
TEST_F(VisionPreAnalysisRun, UnloadedPromptLibraryIsAnError) {
    const PromptLibrary empty;
    MessageList messages = {imageMessage("look", {writeFile("cat.png", kPng)})};
    try {
        run(messages, client.get(), &empty);
        FAIL() << "expected a state error";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), "Prompt \"vision-chat-assist\" not loaded. Did you call PromptLibrary.loadAll() first?");
    }
    // The prompt is looked up before the request goes out, so the error costs no model call and
    // leaves the conversation as it was.
    EXPECT_TRUE(models.requests().isEmpty());
    EXPECT_EQ(messages.size(), 1u);
}

TEST(VisionPreAnalysisPromptLibrary, LoadsTheShippedPrompts) {
    PromptLibrary library;
    EXPECT_FALSE(library.isLoaded("vision-chat-assist"));
    // Before loading, asking for a body throws; after loading, a name that isn't known still does,
    // with the same message as for a prompt not yet loaded.
    EXPECT_THROW(library.body("other"), StateError);
    test::runTask(library.loadAll());
    EXPECT_EQ(PromptLibrary::knownPrompts(), QStringList{"vision-chat-assist"});
    EXPECT_FALSE(library.body("vision-chat-assist").trimmed().isEmpty());
    // Without a name, body() returns the vision prompt.
    EXPECT_EQ(library.body(), library.body("vision-chat-assist"));
    try {
        library.body("missing-prompt");
        FAIL();
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), "Prompt \"missing-prompt\" not loaded. Did you call PromptLibrary.loadAll() first?");
    }
}

}  // namespace TL_UNITY_ID
