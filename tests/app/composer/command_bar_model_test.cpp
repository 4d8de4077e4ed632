// The composer's logic without a window: chips turned back into text on send, chips dropped
// with their pending entries when edited away, pasted text and references, the paste routing,
// bash-mode ghost and recall from a real history file, pulling queued messages back, the slash
// panel's rows and selection, and a refused send that keeps everything in place.
#include <gtest/gtest.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/composer/chip_text.h"
#include "app/composer/clipboard_paste.h"
#include "app/composer/command_bar_model.h"
#include "app/state/pending_input_provider.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/shell/shell_history.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

const QString IMG(kImageSentinel);
const QString SLASH(kSlashSentinel);
const QString FILE_(kFileSentinel);

struct FakeHost : ComposerHost {
    QString conversation = QStringLiteral("c1");
    bool isBusy = false;
    bool accept = true;
    std::vector<ChatImageRef> images;
    std::vector<ChatFileRef> files;
    struct Sent {
        QString text;
        std::vector<ChatImageRef> images;
        std::vector<ChatFileRef> files;
    };
    std::vector<Sent> sent;
    int cancels = 0;
    CommandQueue queue;
    std::optional<QString> user;
    QStringList pastedFiles;
    QList<QByteArray> pastedImages;

    QString conversationId() const override { return conversation; }
    bool busy() const override { return isBusy; }
    std::vector<ChatImageRef> pendingImages() const override { return images; }
    std::vector<ChatFileRef> pendingFiles() const override { return files; }
    void setPendingImages(std::vector<ChatImageRef> v) override { images = std::move(v); }
    void setPendingFiles(std::vector<ChatFileRef> v) override { files = std::move(v); }
    /// What the chat does before its send returns (a first send creating the conversation and
    /// handing a refused prompt back within the call).
    std::function<void()> whileSending;
    bool send(const QString &text, std::vector<ChatImageRef> i, std::vector<ChatFileRef> f) override {
        if (!accept) return false;
        sent.push_back({text, std::move(i), std::move(f)});
        if (whileSending) whileSending();
        return true;
    }
    void cancelTurn() override { ++cancels; }
    bool redoable = false;
    int redos = 0;
    bool canRedoRewind() const override { return redoable; }
    QCoro::Task<void> redoRewind() override {
        ++redos;
        redoable = false;
        co_return;
    }
    bool hasEditableQueued() const override { return queue.hasEditableCommands(); }
    std::optional<PoppedEditable> popQueued(int caret, const QString &text) override { return queue.popAllEditable(caret, text); }
    std::optional<QString> userId() const override { return user; }
    CommandList commands() const override { return builtInCommands(); }
    PromptSuggestionStore *suggestions = nullptr;
    PromptSuggestionStore *promptSuggestions() const override { return suggestions; }
    PendingInputProvider *pending = nullptr;
    PendingInputProvider *handOvers() const override { return pending; }
    QCoro::Task<void> pasteFiles(QStringList paths) override {
        pastedFiles << paths;
        co_return;
    }
    QCoro::Task<void> pasteImage(QByteArray bytes) override {
        pastedImages << bytes;
        co_return;
    }
};

struct FakeClipboard : ComposerClipboard {
    QString clipText;
    QStringList clipFiles;
    QByteArray clipImage;
    QString text() const override { return clipText; }
    QStringList files() const override { return clipFiles; }
    QByteArray imageBytes() const override { return clipImage; }
};

struct Composer {
    FakeHost host;
    FakeClipboard clipboard;
    CommandBarModel model;
    qint64 now = 10'000;
    explicit Composer(PendingInputProvider *handOvers = nullptr) {
        host.pending = handOvers;
        model.setHost(&host);
        model.setClipboard(&clipboard);
        model.setClock([this] { return now; });
    }
    /// Types the text as the field reports it: the whole text with the caret at `caret` (end by default).
    void edit(const QString &text, int caret = -1) {
        QString view = text;
        view.replace(kImageSentinel, kImageSentinelView);
        const int at = caret < 0 ? int(text.size()) : caret;
        model.textEdited(view, at, at, at);
    }
    /// Adds an image the way the chat does: the entry first, then the chip at the caret.
    void attachImage(int number) {
        host.images.push_back(ChatImageRef{number, QStringLiteral("file:///tmp/%1.png").arg(number), std::nullopt});
        model.imageChipAdded();
    }
    /// "hello " and an image typed into the composer before any conversation exists.
    QString typeFirstPromptWithAnImage() {
        host.conversation.clear();
        model.conversationChanged(QString());
        edit(QStringLiteral("hello "));
        attachImage(7);
        return model.text();
    }
    /// What a bar made anew (its page came back) shows of the conversation's draft.
    QString draftShownByANewBar() {
        CommandBarModel again;
        again.setHost(&host);
        again.restoreDraft();
        return again.text();
    }
    void attachFile(const QString &path, std::optional<int> start = std::nullopt, std::optional<int> end = std::nullopt) {
        host.files.push_back(ChatFileRef{path, start, end});
        model.fileChipAdded();
    }
};

TEST(ComposerChipText, ExpandsEachSentinelByKindAndOrdinal) {
    const std::vector<ChatImageRef> images{{3, "a", std::nullopt}, {4, "b", std::nullopt}};
    const std::vector<ChatFileRef> files{{QStringLiteral("/src/main.cpp"), 12, 30}};
    EXPECT_EQ(expandChips(IMG + " and " + IMG + " see " + FILE_ + " " + SLASH, images, {QStringLiteral("review")}, files),
              QStringLiteral("[Image #3] and [Image #4] see /src/main.cpp:12-30 /review"));
    // More sentinels than entries: the extra one sends nothing.
    EXPECT_EQ(expandChips(IMG + IMG + "x", {{7, "a", std::nullopt}}, {}, {}), QStringLiteral("[Image #7]x"));
}

TEST(ComposerChipText, RemovedRangesAndOrdinals) {
    // Backspace over the second image (caret after the deletion point).
    const QString before = "a" + IMG + "b" + IMG + "c";
    const QString after = "a" + IMG + "bc";
    const auto range = removedTextRange(before, after, 3);
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, std::make_pair(3, 4));
    EXPECT_EQ(removedSentinelOrdinals(before, range->first, range->second, kImageSentinel), QSet<int>{1});
    // A selection over two file chips replaced by a letter.
    const QString files = "x" + FILE_ + " " + FILE_ + " y" + FILE_;
    const auto replaced = removedTextRange(files, "xZ y" + FILE_, std::nullopt);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(removedSentinelOrdinals(files, replaced->first, replaced->second, kFileSentinel), (QSet<int>{0, 1}));
    // Only the caret moved.
    EXPECT_FALSE(removedTextRange("abc", "abc", 1));
}

TEST(ComposerChipText, InsertAndRemoveKeepOneSpace) {
    EXPECT_EQ(insertSentinel("word", 4, 4, kImageSentinel), (TextEdit{"word " + IMG, 6}));
    EXPECT_EQ(insertSentinel("word ", 5, 5, kImageSentinel), (TextEdit{"word " + IMG, 6}));
    EXPECT_EQ(insertSentinel("a\n", 2, 2, kImageSentinel), (TextEdit{"a\n" + IMG, 3}));
    EXPECT_EQ(insertSentinel("", -1, -1, kFileSentinel), (TextEdit{FILE_, 1}));
    // Image and file chips take the space before; slash chips the one after.
    EXPECT_EQ(removeSentinel("a " + IMG + " b", kImageSentinel, 0), (TextEdit{"a b", 1}));
    EXPECT_EQ(removeSentinel("a " + SLASH + " b", kSlashSentinel, 0), (TextEdit{"a b", 2}));
    EXPECT_FALSE(removeSentinel("a b", kFileSentinel, 0));
}

TEST(ComposerChipText, PoppedTextGetsItsChipsBack) {
    const std::vector<ChatFileRef> files{{QStringLiteral("/a/b.txt"), 2, std::nullopt}};
    EXPECT_EQ(chipPoppedText("[Image #1] x [Image #2] y [Image #3] /a/b.txt:2", 2, files),
              IMG + " x " + IMG + " y [Image #3] " + FILE_);
}

TEST(ComposerSend, TextHandedOverByAnotherPageIsAppendedOnce) {
    const struct {
        QString typed;
        QString result;
    } cases[] = {
        {"", "request\n"},
        {"abc", "abc request\n"},  // one space after a letter
        {"abc ", "abc request\n"},
        {"abc\n", "abc\nrequest\n"},
    };
    PendingInputProvider handOvers;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        Composer composer(&handOvers);
        composer.edit(c.typed);
        // Set while the bar is shown: taken at once, with the caret at the end.
        handOvers.setPendingComposerAppend(QStringLiteral("request\n"));
        EXPECT_EQ(composer.model.text(), c.result);
        EXPECT_EQ(handOvers.pendingComposerAppend(), std::nullopt);
        composer.model.takePendingAppend();  // nothing is pending any more
        EXPECT_EQ(composer.model.text(), c.result);
    }
    // Set while no bar is shown: a new bar takes it when it is ready.
    handOvers.setPendingComposerAppend(QStringLiteral("later"));
    Composer fresh(&handOvers);
    fresh.model.takePendingAppend();
    EXPECT_EQ(fresh.model.text(), QStringLiteral("later"));
}

TEST(ComposerSend, ChipsGoOutAsTokensAndTheInputClears) {
    Composer c;
    c.edit("see ");
    c.attachImage(3);
    c.edit(c.model.text() + " and ");
    c.attachImage(4);
    c.edit(c.model.text() + " in ");
    c.attachFile(QStringLiteral("/p/main.cpp"), 12, 30);
    ASSERT_EQ(c.model.text(), "see " + IMG + " and " + IMG + " in " + FILE_);
    ASSERT_EQ(c.model.chips().size(), 3);

    ASSERT_TRUE(c.model.send());
    ASSERT_EQ(c.host.sent.size(), 1u);
    EXPECT_EQ(c.host.sent[0].text, QStringLiteral("see [Image #3] and [Image #4] in /p/main.cpp:12-30"));
    EXPECT_EQ(c.host.sent[0].images.size(), 2u);
    EXPECT_EQ(c.host.sent[0].files.size(), 1u);
    EXPECT_EQ(c.model.text(), QString());
    EXPECT_TRUE(c.host.images.empty()) << "the cleared input drops the chips' entries";
}

TEST(ComposerUndo, TheUndoButtonUndoesTheRewindThenClearsTheInput) {
    Composer c;
    c.edit("what the rewind put back");
    EXPECT_FALSE(c.model.undoAvailable());
    c.model.undoRewind();
    EXPECT_EQ(c.host.redos, 0) << "nothing to undo: nothing happens";
    EXPECT_EQ(c.model.text(), QStringLiteral("what the rewind put back"));

    c.host.redoable = true;
    EXPECT_TRUE(c.model.undoAvailable());
    c.model.undoRewind();
    ASSERT_TRUE(tl::test::spinUntil([&] { return c.model.text().isEmpty(); }));
    EXPECT_EQ(c.host.redos, 1);
    EXPECT_FALSE(c.model.undoAvailable());
}

TEST(ComposerSend, EmptyInputSendsNothingAndARefusalKeepsEverything) {
    Composer c;
    EXPECT_FALSE(c.model.send());
    c.edit("   ");
    EXPECT_FALSE(c.model.send());
    EXPECT_TRUE(c.host.sent.empty());

    // Whitespace with a chip is sent.
    c.attachImage(1);
    c.host.accept = false;
    const QString typed = c.model.text();
    EXPECT_FALSE(c.model.send());
    EXPECT_EQ(c.model.text(), typed) << "a refused send leaves the input as it was";
    EXPECT_EQ(c.host.images.size(), 1u);
    c.host.accept = true;
    EXPECT_TRUE(c.model.send());
    EXPECT_EQ(c.host.sent.back().text.trimmed(), QStringLiteral("[Image #1]"));

    // A refusal keeps a command chip and a file chip too, and the refused text goes out whole
    // once the chat takes it.
    c.edit(QStringLiteral("please /revi"));
    c.model.selectSlash(0);
    c.edit(c.model.text() + "42 in ");
    c.attachFile(QStringLiteral("/p/a.cpp"));
    const QString withChips = c.model.text();
    c.host.accept = false;
    EXPECT_FALSE(c.model.send());
    EXPECT_EQ(c.model.text(), withChips);
    EXPECT_EQ(c.model.chips().size(), 2);
    EXPECT_EQ(c.host.files.size(), 1u);
    c.host.accept = true;
    ASSERT_TRUE(c.model.send());
    EXPECT_EQ(c.host.sent.back().text, QStringLiteral("please /review 42 in /p/a.cpp"));
}

TEST(ComposerSend, APromptHandedBackBeforeTheSendReturnsStaysInTheInputAndItsDraft) {
    // The first send from no conversation: the chat creates the conversation, finds no model and
    // hands the prompt and its image back, all before its send returns.
    Composer c;
    const QString typed = c.typeFirstPromptWithAnImage();
    c.host.whileSending = [&] {
        c.host.conversation = QStringLiteral("created");
        c.model.conversationChanged(c.host.conversation);
        c.model.inputHandedBack(QStringLiteral("hello [Image #7]"), c.host.sent.back().images, {});
    };
    ASSERT_TRUE(c.model.send());
    EXPECT_EQ(c.host.sent.back().text, QStringLiteral("hello [Image #7]"));
    EXPECT_EQ(c.model.text(), typed) << "the returned prompt is in the input once, not wiped";
    EXPECT_EQ(c.host.images.size(), 1u) << "its image is pending once";

    // The page is left and comes back (a models page in between): the new bar shows the prompt.
    EXPECT_EQ(c.draftShownByANewBar(), typed) << "the conversation's draft lost the returned prompt";
}

TEST(ComposerSend, ABarRebuiltWithinTheSendLeavesTheHandedBackPromptToTheNewBar) {
    // The first send creates the conversation; the page is made anew for it, the old bar leaves
    // the window, and the chat's hand-back and chip reports reach every bar still alive.
    Composer c;
    const QString typed = c.typeFirstPromptWithAnImage();
    CommandBarModel rebuilt;
    c.host.whileSending = [&] {
        c.host.conversation = QStringLiteral("created");
        c.model.conversationChanged(c.host.conversation);
        c.model.detach();
        rebuilt.setHost(&c.host);
        rebuilt.restoreDraft();
        for (CommandBarModel *bar : {&c.model, &rebuilt})
            bar->inputHandedBack(QStringLiteral("hello [Image #7]"), c.host.sent.back().images, {});
    };
    ASSERT_TRUE(c.model.send());
    EXPECT_EQ(rebuilt.text(), typed) << "the shown bar holds the prompt once";
    EXPECT_EQ(c.host.images.size(), 1u) << "its image is pending once";
    EXPECT_EQ(c.draftShownByANewBar(), typed) << "the conversation's draft";

    // Later reports of the chat leave the gone bar and the chat as they are.
    const QString before = c.model.text();
    c.host.images.push_back(ChatImageRef{8, QStringLiteral("file:///tmp/8.png"), std::nullopt});
    c.model.imageChipAdded();
    c.model.inputHandedBack(QStringLiteral("again"), {}, {});
    c.model.conversationChanged(QStringLiteral("other"));
    EXPECT_EQ(c.model.text(), before);
    EXPECT_EQ(c.host.images.size(), 2u);
    EXPECT_EQ(c.host.draft(QStringLiteral("created")), typed);
    EXPECT_FALSE(c.model.send()) << "a gone bar sends nothing";
}

TEST(ComposerSuggestion, ShownOnTheIdleEmptyInputAndSentByAnEmptyEnterOnceShown) {
    PromptSuggestionStore store;
    auto suggestionOf = [&](const QString &id) { return store.suggestion(id); };
    Composer c;
    c.host.suggestions = &store;
    c.model.setHost(&c.host);  // the model follows the store its host hands it
    c.host.conversation = QStringLiteral("suggested");
    c.model.conversationChanged(c.host.conversation);
    store.setSuggestion(QStringLiteral("suggested"), PromptSuggestion{QStringLiteral("run the tests")});

    // Never shown yet: an empty Enter sends nothing; the placeholder then stamps it shown.
    EXPECT_EQ(c.model.shownPromptSuggestion(), QStringLiteral("run the tests"));
    EXPECT_FALSE(c.model.send());
    ASSERT_TRUE(tl::test::spinUntil([&] { return suggestionOf("suggested")->shownAt == c.now; }));

    // Typed text, an open slash panel or a busy chat hide it; busy, Enter sends nothing.
    c.edit("x");
    EXPECT_EQ(c.model.shownPromptSuggestion(), QString());
    c.edit("/");
    EXPECT_EQ(c.model.shownPromptSuggestion(), QString());
    c.edit("");
    c.host.isBusy = true;
    EXPECT_EQ(c.model.shownPromptSuggestion(), QString());
    EXPECT_FALSE(c.model.send());
    EXPECT_TRUE(c.host.sent.empty());

    // Idle again: Enter on the empty input sends the suggestion and clears it.
    c.host.isBusy = false;
    c.now = 20'000;
    EXPECT_TRUE(c.model.send());
    ASSERT_EQ(c.host.sent.size(), 1u);
    EXPECT_EQ(c.host.sent[0].text, QStringLiteral("run the tests"));
    EXPECT_FALSE(suggestionOf("suggested").has_value());

    // A typed send drops the suggestion too; the friend chat's composer neither shows nor sends one.
    store.setSuggestion(QStringLiteral("suggested"), PromptSuggestion{QStringLiteral("commit"), QStringLiteral("user_intent"), 1});
    c.edit("something else");
    EXPECT_TRUE(c.model.send());
    EXPECT_EQ(c.host.sent.back().text, QStringLiteral("something else"));
    EXPECT_FALSE(suggestionOf("suggested").has_value());
    store.setSuggestion(QStringLiteral("suggested"), PromptSuggestion{QStringLiteral("commit"), QStringLiteral("user_intent"), 1});
    c.host.suggestions = nullptr;
    EXPECT_EQ(c.model.shownPromptSuggestion(), QString());
    EXPECT_FALSE(c.model.send());
    store.setSuggestion(QStringLiteral("suggested"), std::nullopt);
}

TEST(ComposerSend, HandedBackTextComesBackWithItsChips) {
    Composer c;
    c.edit("later");
    c.model.inputHandedBack(QStringLiteral("look [Image #5] at /x/y.md:3 "), {{5, "u", std::nullopt}},
                            {{QStringLiteral("/x/y.md"), 3, std::nullopt}});
    EXPECT_EQ(c.model.text(), "look " + IMG + " at " + FILE_ + " later");
    ASSERT_EQ(c.host.images.size(), 1u);
    EXPECT_EQ(c.host.images[0].index, 5);
    ASSERT_EQ(c.host.files.size(), 1u);
}

TEST(ComposerChips, EditingAwayAChipDropsOnlyItsEntry) {
    Composer c;
    c.attachImage(1);
    c.edit(c.model.text() + " ");
    c.attachImage(2);
    c.edit(c.model.text() + " ");
    c.attachImage(3);
    // Backspace over the second chip.
    const QString text = c.model.text();
    const int second = int(text.indexOf(kImageSentinel, text.indexOf(kImageSentinel) + 1));
    c.edit(text.left(second) + text.mid(second + 1), second);
    ASSERT_EQ(c.host.images.size(), 2u);
    EXPECT_EQ(c.host.images[0].index, 1);
    EXPECT_EQ(c.host.images[1].index, 3);

    // The close button removes the chip and one space, without a second drop.
    c.model.removeChip(int(ChipKind::image), 0);
    ASSERT_EQ(c.host.images.size(), 1u);
    EXPECT_EQ(c.host.images[0].index, 3);
    EXPECT_EQ(c.model.text().count(kImageSentinel), 1);

    // A remove ordinal with no sentinel changes nothing.
    const QString kept = c.model.text();
    c.model.fileChipRemoved(4);
    EXPECT_EQ(c.model.text(), kept);
}

TEST(ComposerPaste, LongTextBecomesAReferenceAndIsSentExpanded) {
    Composer c;
    c.model.insertPastedText(QString(800, u'a'));
    EXPECT_EQ(c.model.text().size(), 800) << "800 characters are inserted in full";
    c.edit(QString());

    QStringList lines;
    for (int i = 0; i < 20; ++i) lines << QStringLiteral("line %1").arg(i);
    const QString crlf = lines.join(QStringLiteral("\r\n")) + QString(700, u'x');
    c.model.insertPastedText(crlf);
    EXPECT_EQ(c.model.text(), QStringLiteral("[Pasted text #1 +19 lines]"));
    c.model.insertPastedText(QString(900, u'b'));
    EXPECT_EQ(c.model.text(), QStringLiteral("[Pasted text #1 +19 lines][Pasted text #2]"));
    EXPECT_EQ(c.model.pastedTextRefs().size(), 2);

    c.edit("before " + c.model.text() + " [Image #9] [Pasted text #7]");
    ASSERT_TRUE(c.model.send());
    const QString sent = c.host.sent.back().text;
    EXPECT_TRUE(sent.startsWith(QStringLiteral("before line 0\nline 1\n")));
    EXPECT_TRUE(sent.contains(QString(900, u'b')));
    EXPECT_TRUE(sent.endsWith(QStringLiteral(" [Image #9] [Pasted text #7]"))) << "unknown markers stay";
    EXPECT_TRUE(c.model.pastedTextRefs().isEmpty());
    c.model.insertPastedText(QString(801, u'c'));
    EXPECT_EQ(c.model.text(), QStringLiteral("[Pasted text #1]")) << "numbering starts again after a send";
}

TEST(ComposerPaste, RoutesFilesImagePathsBitmapsAndText) {
    QTemporaryDir dir;
    const QString shot = dir.filePath(QStringLiteral("a.png"));
    QFile f(shot);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("png");
    f.close();
    const QString missing = dir.filePath(QStringLiteral("gone.png"));

    {  // An existing and a missing image named in the text: only the existing one is attached,
       // and only its name leaves the text.
        Composer c;
        c.clipboard.clipText = QStringLiteral("see ") + shot + u' ' + missing;
        runTask(c.model.readAndDispatchPaste());
        EXPECT_EQ(c.host.pastedFiles, QStringList{shot});
        EXPECT_EQ(c.model.text(), QStringLiteral("see\n") + missing);
    }
    {  // Files copied in the file manager with their names as text: the files, no text.
        Composer c;
        c.clipboard.clipFiles = {shot};
        c.clipboard.clipText = QStringLiteral("a.png");
        runTask(c.model.readAndDispatchPaste());
        EXPECT_EQ(c.host.pastedFiles, QStringList{shot});
        EXPECT_EQ(c.model.text(), QString());
    }
    {  // A bitmap goes to the image handler; an empty one falls through to text.
        Composer c;
        c.clipboard.clipImage = QByteArray("\x89PNG");
        c.clipboard.clipText = QStringLiteral("ignored");
        runTask(c.model.readAndDispatchPaste());
        EXPECT_EQ(c.host.pastedImages.size(), 1);
        EXPECT_EQ(c.model.text(), QString());
        c.clipboard.clipImage.clear();
        c.clipboard.clipText = QStringLiteral("\x1b[31mred\x1b[0m\tx");
        runTask(c.model.readAndDispatchPaste());
        EXPECT_EQ(c.model.text(), QStringLiteral("red    x"));
    }
    {  // Two pastes within 400 ms: one.
        Composer c;
        c.clipboard.clipText = QStringLiteral("hi");
        c.model.paste();
        c.now += 399;
        c.model.paste();
        // Both would land together, so the first landing shows whether the second was dropped.
        EXPECT_TRUE(tl::test::spinUntil([&] { return !c.model.text().isEmpty(); }));
        EXPECT_EQ(c.model.text(), QStringLiteral("hi"));
        c.now += 1;
        c.model.paste();
        EXPECT_TRUE(tl::test::spinUntil([&] { return c.model.text().size() > 2; }));
        EXPECT_EQ(c.model.text(), QStringLiteral("hihi"));
    }
}

TEST(ComposerPasteText, MarkersAndPieces) {
    EXPECT_EQ(formatPastedTextRef(3, 0), QStringLiteral("[Pasted text #3]"));
    EXPECT_EQ(formatPastedTextRef(2, 1), QStringLiteral("[Pasted text #2 +1 lines]"));
    EXPECT_EQ(pastedTextRefNumLines(QStringLiteral("a\r\nb\rc\nd")), 3);
    EXPECT_EQ(splitPasteLines(QStringLiteral("a.png /tmp/b.png")), (QStringList{"a.png", "/tmp/b.png"}));
    EXPECT_EQ(splitPasteLines(QStringLiteral("C:\\x\\a.png C:\\y\\b.png")), (QStringList{"C:\\x\\a.png", "C:\\y\\b.png"}));
    EXPECT_EQ(removeOuterQuotes(QStringLiteral("\"")), QStringLiteral("\""));
    EXPECT_EQ(removeOuterQuotes(QStringLiteral("'a.png'")), QStringLiteral("a.png"));
    EXPECT_EQ(stripAnsi(QStringLiteral("\x1b]0;title\x07ok\x1b]8;;http://x\x1b\\link")), QStringLiteral("oklink"));
    EXPECT_EQ(imagePathsFromPastedText(QStringLiteral("a.png"), {}), QStringList());
    EXPECT_EQ(imagePathsFromPastedText(QStringLiteral("a.png"), {QStringLiteral("/d/a.png")}), QStringList{"/d/a.png"});
    const auto refs = parsePastedTextReferences(QStringLiteral("x [Pasted text #2 +4 lines] [Image #1] [...Truncated text #3.] [Pasted text #0]"));
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0], (PastedTextReference{2, 2, QStringLiteral("[Pasted text #2 +4 lines]")}));
}

TEST(ComposerBashMode, GhostAndRecallReadTheHistoryFile) {
    QTemporaryDir root;
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    Composer c;
    c.host.user = QStringLiteral("u-bash");
    const QString path = ShellHistory::historyFilePath(*c.host.user);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile history(path);
    ASSERT_TRUE(history.open(QIODevice::WriteOnly));
    history.write("!git status\n!ls -la\n!git log --oneline\n");
    history.close();

    c.edit(QStringLiteral("!g"));
    EXPECT_FALSE(c.model.bashGhost()) << "one letter shows no ghost";
    c.edit(QStringLiteral("!gi"));
    ASSERT_TRUE(tl::test::spinUntil([&] { return c.model.bashGhost().has_value(); }, 3000));
    EXPECT_EQ(*c.model.bashGhost(), QStringLiteral("t log --oneline")) << "the newest entry that extends it";
    EXPECT_TRUE(c.model.handleKey(Qt::Key_Tab, Qt::NoModifier));
    EXPECT_EQ(c.model.text(), QStringLiteral("!git log --oneline"));

    c.edit(QStringLiteral("!draft"));
    EXPECT_TRUE(c.model.handleKey(Qt::Key_Up, Qt::NoModifier));
    EXPECT_EQ(c.model.text(), QStringLiteral("!git log --oneline"));
    c.model.handleKey(Qt::Key_Up, Qt::NoModifier);
    c.model.handleKey(Qt::Key_Up, Qt::NoModifier);
    c.model.handleKey(Qt::Key_Up, Qt::NoModifier);
    EXPECT_EQ(c.model.text(), QStringLiteral("!git status")) << "the oldest entry holds";
    c.model.handleKey(Qt::Key_Down, Qt::NoModifier);
    c.model.handleKey(Qt::Key_Down, Qt::NoModifier);
    c.model.handleKey(Qt::Key_Down, Qt::NoModifier);
    EXPECT_EQ(c.model.text(), QStringLiteral("!draft")) << "back to the text typed before recall";

    // Escape in bash mode is the field's.
    EXPECT_FALSE(c.model.handleKey(Qt::Key_Escape, Qt::NoModifier));
}

TEST(ComposerQueue, EscapeCancelsWhileBusyAndPullsQueuedTextWhenIdle) {
    Composer c;
    c.host.isBusy = true;
    EXPECT_TRUE(c.model.handleKey(Qt::Key_Escape, Qt::NoModifier));
    EXPECT_EQ(c.host.cancels, 1);

    c.host.isBusy = false;
    auto message = std::make_shared<UserMessage>();
    QueuedCommand first;
    first.value = QStringLiteral("first [Image #1] [Image #2] [Image #3]");
    first.message = nullptr;
    c.host.queue.enqueue(first);
    QueuedCommand second;
    second.value = QStringLiteral("second");
    c.host.queue.enqueue(second);
    c.edit(QStringLiteral("now"));
    EXPECT_TRUE(c.model.handleKey(Qt::Key_Escape, Qt::NoModifier));
    EXPECT_TRUE(c.model.text().startsWith(QStringLiteral("first [Image #1]")));
    EXPECT_TRUE(c.model.text().contains(QStringLiteral("\nsecond\nnow")));
    EXPECT_FALSE(c.host.queue.hasEditableCommands());

    // Arrow Up on the second line moves the caret, not the queue.
    c.host.queue.enqueue(second);
    c.edit(QStringLiteral("a\nb"), 3);
    EXPECT_FALSE(c.model.handleKey(Qt::Key_Up, Qt::NoModifier));
    c.edit(QStringLiteral("ab"), 1);
    EXPECT_TRUE(c.model.handleKey(Qt::Key_Up, Qt::NoModifier));
    EXPECT_EQ(c.model.text(), QStringLiteral("second\nab"));
}

TEST(ComposerSlash, PanelListsSuggestionsAndSelectionMakesAChip) {
    Composer c;
    c.edit(QStringLiteral("/"));
    ASSERT_TRUE(c.model.slashOpen());
    QStringList labels;
    for (const auto &s : c.model.slashSuggestions()) labels << s.displayText;
    EXPECT_EQ(labels.mid(0, 7), (QStringList{"/compact", "/context", "/cost", "/files", "/insights", "/release-notes",
                                             "/reload-plugins"}));
    EXPECT_EQ(labels.size(), 12);

    // Escape hides it until the text changes.
    EXPECT_TRUE(c.model.handleKey(Qt::Key_Escape, Qt::NoModifier));
    EXPECT_FALSE(c.model.slashOpen());
    c.edit(QStringLiteral("/co"));
    ASSERT_TRUE(c.model.slashOpen());
    labels.clear();
    for (const auto &s : c.model.slashSuggestions()) labels << s.displayText;
    EXPECT_EQ(labels.mid(0, 4), (QStringList{"/cost", "/commit", "/compact", "/context"}));

    // Up from the first row wraps to the last; Enter selects.
    c.model.handleKey(Qt::Key_Up, Qt::NoModifier);
    EXPECT_EQ(c.model.slashIndex(), int(labels.size()) - 1);
    c.model.handleKey(Qt::Key_Down, Qt::NoModifier);
    EXPECT_TRUE(c.model.handleKey(Qt::Key_Return, Qt::NoModifier));
    EXPECT_EQ(c.model.text(), SLASH + " ");
    ASSERT_EQ(c.model.pendingSlashCommands().size(), 1u);
    EXPECT_EQ(c.model.pendingSlashCommands()[0]->name, QStringLiteral("cost"));
    c.edit(c.model.text() + QStringLiteral("now"));
    ASSERT_TRUE(c.model.send());
    EXPECT_EQ(c.host.sent.back().text, QStringLiteral("/cost now"));

    // A command typed after other words becomes a chip in its place.
    c.edit(QStringLiteral("please /revi"));
    ASSERT_TRUE(c.model.slashOpen());
    c.model.selectSlash(0);
    EXPECT_EQ(c.model.text(), "please " + SLASH + " ");
    c.edit(c.model.text() + "42");
    ASSERT_TRUE(c.model.send());
    EXPECT_EQ(c.host.sent.back().text, QStringLiteral("please /review 42"));

    // "/compact " shows the fixed argument hint instead of rows.
    c.edit(QStringLiteral("/compact "));
    EXPECT_TRUE(c.model.slashOpen());
    EXPECT_EQ(c.model.slashHintText(), QStringLiteral("<optional custom summarization instructions>"));
    EXPECT_TRUE(c.model.slashSuggestions().empty());
}

TEST(ComposerConversations, EachConversationKeepsItsDraft) {
    Composer c;
    c.edit(QStringLiteral("draft one"));
    c.host.conversation = QStringLiteral("c2");
    c.model.conversationChanged(QStringLiteral("c2"));
    EXPECT_EQ(c.model.text(), QString());
    c.edit(QStringLiteral("two"));
    c.host.conversation = QStringLiteral("c1");
    c.model.conversationChanged(QStringLiteral("c1"));
    EXPECT_EQ(c.model.text(), QStringLiteral("draft one"));
    EXPECT_EQ(c.model.caret(), 9);

    // The first send from no conversation creates one; what was typed meanwhile stays.
    Composer fresh;
    fresh.host.conversation.clear();
    fresh.model.conversationChanged(QString());
    fresh.edit(QStringLiteral("typed while it was created"));
    fresh.host.conversation = QStringLiteral("new");
    fresh.model.conversationChanged(QStringLiteral("new"));
    EXPECT_EQ(fresh.model.text(), QStringLiteral("typed while it was created"));

    // A bar made anew over the same host (its page came back) takes up the draft, but never
    // text that was sent.
    {
        CommandBarModel again;
        again.setHost(&c.host);
        again.restoreDraft();
        EXPECT_EQ(again.text(), QStringLiteral("draft one"));
        ASSERT_TRUE(again.send());
    }
    CommandBarModel afterSend;
    afterSend.setHost(&c.host);
    afterSend.restoreDraft();
    EXPECT_EQ(afterSend.text(), QString());
}

}  // namespace

}  // namespace TL_UNITY_ID
