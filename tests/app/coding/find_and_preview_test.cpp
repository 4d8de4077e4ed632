// Find in files and the preview tabs in the real window (offscreen): the find bar opened by the
// menu command, its fields and the replace run with its confirmation, and the preview views
// for images, Markdown, audio and web addresses.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/chat/chat_views.h"
#include "app/coding/coding_workspace.h"
#include "app/coding/find_bar_model.h"
#include "app/coding/preview_tabs.h"
#include "app/menu/app_commands.h"
#include "app/menu/app_menu_host.h"
#include "app/shell_services.h"
#include "app/toast.h"
#include "services/coding_workspace/editor_open_notifier.h"
#include "services/coding_workspace/editor_resolver.h"
#include "services/coding_workspace/find_controller.h"
#include "services/coding_workspace/open_tabs.h"
#include "services/search/rg_binary_manager.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "utils/file_tools_sandbox.h"
#include "support/signed_in_auth.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spin;
using tl::test::spinUntil;

namespace {


// Creates missing parent folders first, so a test can name a nested path. The file is flushed and
// closed when `f` goes out of scope, so the bytes are on disk on return. A failed open ends only
// this helper, not the calling test.
void put(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file that cannot be opened reads as empty, so a comparison with non-empty text also fails when
// the file is missing.
QByteArray get(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs the real shell and window over two temporary folders: `root` for the application's data,
// `project` for the files a test searches or opens. The shell is given pointers to `auth`,
// `settings`, `chatViews` and `workspace`, so these are declared before it and outlive it.
struct FindPreviewFixture : ::testing::Test {
    QTemporaryDir root;
    QTemporaryDir project;
    test::SignedInAuth auth;
    DefaultUserSettingsSource settings;
    ChatViews chatViews{nullptr};
    CodingWorkspace workspace{nullptr};
    std::unique_ptr<AppShell> shell;
    RgBinaryManager ripgrep;
    UserSettingsPtr document = std::make_shared<const UserSettings>();
    // Each toast shown, in order, as "type:message", for example "info:No matches to replace".
    QStringList toasts;

    // The data root and the layout are set before the shell is built, and the workspace's readers
    // before `load()`. A failed assertion here skips the test body, but TearDown still runs.
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        AppLayoutManager::resetForTesting();
        AppCommandRegistry::registerAll();
        AppKeybindingRegistry::registerAll();
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);
        wireCodingWorkspace(&workspace, *shell, nullptr, &chatViews);
        shell->providePageContexts({&chatViews, &workspace});
        // The reader fetches `document` at each call, so a test that assigns another document is
        // seen from the next read on.
        workspace.setSettingsReader([this] { return document; });
        // This test's project is the one searched, with the ripgrep this machine has (the
        // application's start-up looks it up the same way).
        workspace.find().setProjectRootsReader([this] { return QStringList{project.path()}; });
        // Waits for the ripgrep lookup to finish, so the path reader below has its result from the
        // first search on.
        test::runTask(ripgrep.ensureReady());
        workspace.find().setRgPathReader([this] { return ripgrep.rgPath(); });
        ASSERT_TRUE(shell->load());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->window()));
        shell->window()->resize(1400, 800);
        // The lambda writes into this fixture and the connection has no context object to end it.
        QObject::connect(shell->toastOverlay(), &ToastOverlay::toastShown,
                         [this](int, const QString &message, const QString &type) { toasts << type + u':' + message; });
        ASSERT_TRUE(spinUntil([&] { return visible("mainPage"); }));
    }
    // The shell goes first, while the services it points to still exist; only then is the static
    // state changed for the next test in the process.
    void TearDown() override {
        shell.reset();
        AppLayoutManager::resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    /// The first item of that name, preferring a shown one (hidden tabs keep their views).
    static QQuickItem *search(QQuickItem *item, const QString &name, bool shownOnly) {
        // Skipping a hidden item skips its whole subtree. Nothing shown is lost, because in Qt
        // Quick a child of a hidden item counts as hidden too.
        if (!item || (shownOnly && !item->isVisible())) return nullptr;
        if (item->objectName() == name) return item;
        for (QQuickItem *child : item->childItems())
            if (QQuickItem *found = search(child, name, shownOnly)) return found;
        return nullptr;
    }
    // Looks for a shown item first and falls back to a hidden one, so a result that is not null
    // may still be invisible. With two tabs of the same kind, the view of the tab in front wins.
    QQuickItem *find(const QString &name) const {
        // Climbs to the topmost item, so that anything placed beside the content item is searched
        // as well.
        QQuickItem *top = shell->window()->contentItem();
        while (top->parentItem()) top = top->parentItem();
        QQuickItem *shown = search(top, name, true);
        return shown ? shown : search(top, name, false);
    }
    // False both for a hidden item and for one that does not exist yet, which lets tests poll it
    // while a view is being created.
    bool visible(const QString &name) const {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }
    // A missing item gives an empty string, so waiting for a certain non-empty text also waits for
    // the item itself.
    QString text(const QString &name) const {
        QQuickItem *item = find(name);
        return item ? item->property("text").toString() : QString();
    }
    QString file(const char *name) const { return project.filePath(QString::fromLatin1(name)); }
    // Works while the bar is hidden too, thanks to the fallback in `find`; the checks after Escape
    // depend on that.
    QObject *bar() const { return find(QStringLiteral("findBarSlot")); }
    void openBar() {
        shell->menuHost()->runCommand(QStringLiteral("app.findInFiles"), {});
        ASSERT_TRUE(spinUntil([&] { return visible(QStringLiteral("findField:find")); }, 10000));
        // The command focuses Find once the bar is laid out; until then a field focused by the
        // test would lose the focus to it.
        ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("findField:find"))->hasActiveFocus(); }, 10000));
    }
    // Does not clear the field: the keys are added to the text already there. Empty `keys` only
    // move the focus, which then decides where a following Return goes.
    void typeInto(const QString &field, const QString &keys) {
        QQuickItem *item = find(field);
        ASSERT_TRUE(item);
        item->forceActiveFocus();
        // Keys go to whatever holds the focus when they arrive: wait until the field does.
        ASSERT_TRUE(spinUntil([&] { return item->hasActiveFocus(); }));
        // Keys are sent as Latin-1, so a character outside it cannot be typed this way.
        for (const QChar c : keys) QTest::keyClick(shell->window(), c.toLatin1());
    }
};

}  // namespace

TEST_F(FindPreviewFixture, TheMenuCommandOpensThePanelAndFocusesFindWithItsTextSelected) {
    EXPECT_FALSE(shell->layout()->codingPanelOpen());
    openBar();
    EXPECT_TRUE(shell->layout()->codingPanelOpen());
    QQuickItem *field = find(QStringLiteral("findField:find"));
    ASSERT_TRUE(spinUntil([&] { return field->hasActiveFocus(); }));
    typeInto(QStringLiteral("findField:find"), QStringLiteral("needle"));
    // The query follows each key; no Enter has been pressed yet.
    EXPECT_EQ(workspace.find().state().query, QStringLiteral("needle"));

    // Again while shown: the text is selected once more.
    find(QStringLiteral("findField:where"))->forceActiveFocus();
    // The focus was moved to another field just before, so the wait below can only succeed if the
    // command brings it back.
    shell->menuHost()->runCommand(QStringLiteral("app.findInFiles"), {});
    ASSERT_TRUE(spinUntil([&] { return field->hasActiveFocus(); }));
    EXPECT_EQ(field->property("selectedText").toString(), QStringLiteral("needle"));

    // Escape hides the bar; it then takes no space.
    QTest::keyClick(shell->window(), Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !workspace.find().state().visible; }));
    EXPECT_FALSE(bar()->property("visible").toBool());
    EXPECT_EQ(bar()->property("implicitHeight").toReal(), 0);
}

TEST_F(FindPreviewFixture, EmptyFindOnlyFocusesAndPlaceholdersAppendToWhere) {
    openBar();
    // The surrounding spaces are deliberate: adding the placeholder below must trim them, or the
    // result would not be "lib, <current file>".
    typeInto(QStringLiteral("findField:where"), QStringLiteral("  lib  "));
    QQuickItem *whereField = find(QStringLiteral("findField:where"));
    QTest::keyClick(shell->window(), Qt::Key_Return);  // Enter with an empty Find field
    EXPECT_TRUE(spinUntil([&] { return find(QStringLiteral("findField:find"))->hasActiveFocus(); }));
    // Idle status and no tab together show that Enter started no search.
    EXPECT_EQ(workspace.find().state().status, FindStatus::idle);
    EXPECT_TRUE(workspace.openTabs().state().tabs.isEmpty());

    // Calls the bar's own function with the field component, which sits two parents above the text
    // input carrying the object name.
    QMetaObject::invokeMethod(bar(), "setField", Q_ARG(QVariant, QVariant::fromValue<QObject *>(whereField->parentItem()->parentItem())),
                              Q_ARG(QVariant, FindBarModel::withWherePlaceholder(whereField->property("text").toString(),
                                                                                 QStringLiteral("<current file>"))));
    EXPECT_EQ(whereField->property("text").toString(), QStringLiteral("lib, <current file>"));
    // The cursor ends up behind the new text: "lib, " has 5 characters and "<current file>" 14,
    // together 19.
    EXPECT_EQ(whereField->property("cursorPosition").toInt(), 19);
    // Text set by code reaches the search state just as typed text does.
    EXPECT_EQ(workspace.find().state().where, QStringLiteral("lib, <current file>"));
    // A field holding only spaces counts as empty, so no leading comma appears.
    EXPECT_EQ(FindBarModel::withWherePlaceholder(QStringLiteral("   "), QStringLiteral("<open files>")), QStringLiteral("<open files>"));
}

TEST_F(FindPreviewFixture, ReplaceAsksFirstSkipsUnsavedFilesAndReports) {
    if (QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty()) TL_PEER_MISSING() << "ripgrep (rg) is not installed";
    // Two matches here and one in dirty.txt make the 3 matches in 2 files that the dialog
    // announces.
    put(file("a.txt"), "old old\n");
    put(file("dirty.txt"), "old\n");
    openBar();
    const TabItem dirty = EditorResolver::resolveFile(file("dirty.txt"), {});
    workspace.openTabs().openTab(dirty, true);
    spin(1000);  // the editor host has loaded the file: the mark below stays
    // Only the tab's mark is set; the editor's text stays unchanged. The mark alone must be enough
    // to have the file skipped.
    workspace.openTabs().markDirty(dirty.id, true);

    // Nothing found: only the info toast, no dialog.
    typeInto(QStringLiteral("findField:find"), QStringLiteral("absent"));
    typeInto(QStringLiteral("findField:replace"), QStringLiteral("new"));
    // The focus is still in the Replace field, so Return starts a replace run and not a plain
    // search.
    QTest::keyClick(shell->window(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return toasts.contains(QStringLiteral("info:No matches to replace")); }, 10000))
        << toasts.join(u'|').toStdString();
    // Looked up through the QObject tree, since the dialog must be found while it is closed.
    QObject *dialog = bar()->findChild<QObject *>(QStringLiteral("findReplaceConfirm"));
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->property("visible").toBool());

    QQuickItem *findField = find(QStringLiteral("findField:find"));
    // Without clearing, the next keys would join the earlier text and search for "absentold" or
    // similar.
    findField->setProperty("text", QString());
    typeInto(QStringLiteral("findField:find"), QStringLiteral("old"));
    // Types nothing, only moves the focus back to Replace, which still holds "new" from the first
    // run.
    typeInto(QStringLiteral("findField:replace"), QString());
    QTest::keyClick(shell->window(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return dialog->property("visible").toBool(); }, 10000));
    // The question counts the unsaved file's match as well; the report after the run counts only
    // the 2 that were replaced.
    EXPECT_EQ(dialog->property("message").toString(), QStringLiteral("Replace 3 matches in 2 files?"));
    EXPECT_EQ(dialog->property("detail").toString(),
              QStringLiteral("\"old\"  \u2192  \"new\"\nThis rewrites the files on disk and cannot be undone.\n"
                             "1 open file(s) with unsaved changes will be skipped."));
    EXPECT_EQ(dialog->property("confirmLabel").toString(), QStringLiteral("Replace"));
    EXPECT_TRUE(dialog->property("destructive").toBool());
    QMetaObject::invokeMethod(dialog, "answer", Q_ARG(QVariant, true));
    // The toast puts skipped and failed files into one number, while the results tab's status
    // below names the skipped ones alone.
    ASSERT_TRUE(spinUntil([&] { return toasts.contains(QStringLiteral("warning:Replaced 2 matches in 1 files (1 skipped or failed)")); }, 10000))
        << toasts.join(u'|').toStdString();
    EXPECT_EQ(get(file("a.txt")), QByteArray("new new\n"));
    EXPECT_EQ(get(file("dirty.txt")), QByteArray("old\n"));
    EXPECT_EQ(workspace.find().state().results->statusText, QStringLiteral("Replaced 2 matches in 1 files (1 skipped)"));
    EXPECT_EQ(workspace.openTabs().state().activeTab()->id, QStringLiteral("workbench.editor.findResults"));
    EXPECT_TRUE(visible(QStringLiteral("ccFindResultsTab")));
}

TEST_F(FindPreviewFixture, ImageMarkdownAndMissingFiles) {
    QImage image(320, 200, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    // The upper-case extension checks that choosing the image viewer does not depend on case.
    ASSERT_TRUE(image.save(file("Photo.PNG"), "PNG"));
    // The content does not matter: the message expected below names the extension.
    put(file("scan.tiff"), "not really");
    put(file("notes.md"), "# Title\n\nSome *text*.\n");
    // The bytes 0xFF and 0xFE never occur in valid UTF-8, so decoding must fail.
    put(file("bad.md"), "\xff\xfe\xfd");

    workspace.openFileInEditor(file("Photo.PNG"), std::nullopt, std::nullopt, true);
    ASSERT_TRUE(spinUntil([&] { return text(QStringLiteral("imagePixelSize")) == QStringLiteral("320 x 200"); }, 10000));
    EXPECT_EQ(text(QStringLiteral("imageZoom")), QStringLiteral("100%"));

    // An image tab on a format the viewer does not take (a user's association can make one).
    workspace.openTabs().openTab(TabItem::fileBearing(TabKind::image, QStringLiteral("img:scan"), file("scan.tiff"),
                                                    QStringLiteral("scan.tiff"), newTabSessionKey()),
                               true);
    ASSERT_TRUE(spinUntil([&] { return visible(QStringLiteral("imageFailed")); }, 10000));
    EXPECT_EQ(text(QStringLiteral("imageFailedText")), QStringLiteral("Unsupported image format: .tiff"));
    EXPECT_TRUE(visible(QStringLiteral("imageZoom")));

    const auto markdown = EditorCatalog::byId(QStringLiteral("workbench.editor.markdownPreview"));
    ASSERT_TRUE(markdown);
    workspace.openTabs().openTab(EditorResolver::tabFor(*markdown, QStringLiteral("notes.md"), file("notes.md")), true);
    ASSERT_TRUE(spinUntil([&] { return visible(QStringLiteral("markdownProse")); }, 10000)) << text(QStringLiteral("markdownError")).toStdString();
    QFile::remove(file("notes.md"));  // what was read first stays shown
    // Runs the event loop for a moment, so that any reaction to the removal would have happened
    // before the text is checked.
    spin(100);
    EXPECT_TRUE(text(QStringLiteral("markdownProse")).contains(QStringLiteral("Title")));

    EXPECT_EQ(PreviewTabs::readText(file("bad.md")).value(QStringLiteral("error")).toString(),
              QStringLiteral("The file is not valid UTF-8 text"));
    EXPECT_EQ(PreviewTabs::readText(file("gone.md")).value(QStringLiteral("error")).toString(),
              QStringLiteral("File not found: ") + file("gone.md"));
}

TEST_F(FindPreviewFixture, PreviewTextsAndTheWebTabsAddress) {
    const struct {
        qint64 ms;
        // Part seconds are dropped: 61500 ms gives 01:01. Hours appear only when needed and
        // without padding: 3725000 ms is 3600 + 120 + 5 seconds, so 1:02:05.
        const char *text;
    } times[] = {{0, "00:00"}, {45000, "00:45"}, {61500, "01:01"}, {3725000, "1:02:05"}};
    for (const auto &t : times) EXPECT_EQ(PreviewTabs::formatTime(t.ms), QString::fromLatin1(t.text)) << t.ms;
    EXPECT_EQ(PreviewTabs::zoomText(2.0), QStringLiteral("200%"));
    // Only the part after the last dot counts, in lower case.
    EXPECT_EQ(PreviewTabs::extension(QStringLiteral("A.B.JPG")), QStringLiteral("jpg"));
    EXPECT_EQ(PreviewTabs::imageKind(QStringLiteral("svg")), QStringLiteral("svg"));
    EXPECT_EQ(PreviewTabs::imageKind(QStringLiteral("avif")), QStringLiteral("raster"));
    EXPECT_EQ(PreviewTabs::imageKind(QStringLiteral("tiff")), QStringLiteral("unsupported"));
    EXPECT_FALSE(PreviewTabs::imageSize(file("missing.png")).isValid());
    EXPECT_EQ(PreviewTabs::normalizeAddress(QStringLiteral("example.test/a b")), QStringLiteral("https://example.test/a b"));
    EXPECT_EQ(PreviewTabs::normalizeAddress(QStringLiteral("http://127.0.0.1:9/")), QStringLiteral("http://127.0.0.1:9/"));

    workspace.openUrlInEditor(QStringLiteral("http://127.0.0.1:9/"));
    ASSERT_TRUE(spinUntil([&] { return visible(QStringLiteral("webAddress")); }, 10000));
    QQuickItem *before = find(QStringLiteral("ccTabContentWeb"));
    // A copy, so that the id and session key from before the change can be compared afterwards.
    const TabItem tab = *workspace.openTabs().state().activeTab();
    QQuickItem *address = find(QStringLiteral("webAddress"));
    address->setProperty("text", QStringLiteral("localhost.test/page"));
    // Setting the text and emitting the signal stands for typing an address and pressing Enter.
    QMetaObject::invokeMethod(address, "accepted");
    ASSERT_TRUE(spinUntil([&] { return workspace.openTabs().state().activeTab()->url == QStringLiteral("https://localhost.test/page"); }));
    const TabItem &after = *workspace.openTabs().state().activeTab();
    EXPECT_EQ(after.title, after.url);
    // The same id and session key mean the tab was updated in place, not closed and replaced by a
    // new one.
    EXPECT_EQ(after.id, tab.id);
    EXPECT_EQ(after.sessionKey, tab.sessionKey);
    EXPECT_EQ(address->property("text").toString(), QStringLiteral("https://localhost.test/page"));
    EXPECT_EQ(find(QStringLiteral("ccTabContentWeb")), before) << "the view survives the tab's update";
}

// Asking for the page's address registers the document. Its resources are then served under that
// address until `releaseDocument`; a refusal shows as an empty MIME type.
TEST(PreviewScheme, ServesOnlyTheRegisteredDocument) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.docx"));
    put(path, "PK docx bytes");
    // Lies in the same folder as the document, so the requests below name a file that really
    // exists.
    put(dir.filePath(QStringLiteral("secret.txt")), "secret");
    PreviewTabs own(nullptr);
    PreviewTabs *tabs = &own;
    const QUrl page = tabs->docxPageUrl(path);
    // Cutting "page.html" off leaves the document's own prefix with its trailing slash, to which
    // the other names are added.
    const QString base = page.toString().chopped(QStringLiteral("page.html").size());
    // The document travels as a script that assigns its bytes in Base64, so binary content fits
    // into a JavaScript string.
    EXPECT_EQ(tabs->resource(QUrl(base + QStringLiteral("document.js"))).bytes,
              "window.tlDocument = '" + QByteArray("PK docx bytes").toBase64() + "';");
    EXPECT_FALSE(tabs->resource(QUrl(base + QStringLiteral("page.html"))).bytes.isEmpty());
    EXPECT_FALSE(tabs->resource(QUrl(base + QStringLiteral("docx-preview.js"))).bytes.isEmpty());
    // Refused in turn: a neighbouring file, the same through a parent path, an unregistered
    // document, a name that is not offered, another scheme, and the document's own file address.
    for (const QString &other : {base + QStringLiteral("secret.txt"), base + QStringLiteral("../secret.txt"),
                                 QStringLiteral("tl-preview://docx/unknown/document.js"), base + QStringLiteral("document.docx"),
                                 QStringLiteral("tl-editor://app/editor.html"), QUrl::fromLocalFile(path).toString()})
        EXPECT_TRUE(tabs->resource(QUrl(other)).mimeType.isEmpty()) << other.toStdString();
    tabs->releaseDocument(page);
    // The very address that delivered the document above is refused once it is released.
    EXPECT_TRUE(tabs->resource(QUrl(base + QStringLiteral("document.js"))).mimeType.isEmpty());
}

}  // namespace TL_UNITY_ID
