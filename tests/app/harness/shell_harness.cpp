// The window on a real display for the Xvfb tests: the application's own composition, with the
// test's options (below). Commands come on standard input, one per line; answers and events go to
// standard output.
//
//   screenshot PATH      grab the window into a PNG
//   state                one JSON line with what the tests look at
//   geometry NAME        the screen rectangle of the item with that object name (a shown one
//                        first)
//   close                a close request, as the window manager sends it
//   show                 show the window again
//   sidebar open|close   the navigation sidebar's flag
//   visible NAME         "YES" when an item with that object name is shown, else "NO"
//   reveal NAME          scrolls the item's scrolling ancestor until the item is in view: "OK"
//                        or "NONE"
//   text NAME            the "text" property of the item with that object name
//   textformat TEXT      how every shown text item whose text holds TEXT takes markup: "PLAIN"
//                        when all of them show it as plain text, else "MARKUP"; "NONE" without one
//   syncbannerdelay MS   how long synchronisation is pending before the sync banner shows,
//                        from now on; answers the delay it replaced
//   layout               one JSON line: the window's size, the menu bar's height, every shown
//                        named item as [name, x, y, w, h] in window coordinates (cut by the
//                        items that clip it; nothing of the menu bar) and the chat list's
//                        "overscroll" (how far it is scrolled past its end), "belowView"
//                        (how much of it lies below the view) and "aboveView" (above it)
//   find TEXT            the screen rectangle of the innermost shown item whose text is TEXT
//   findin NAME TEXT     the same, inside the first shown item with that object name
//   focused              the object name of the item with the keyboard focus (or of its
//                        nearest named ancestor), or "NONE"
//   defaultmodel         (with a backend) the model the signed-in scope picks for a new
//                        conversation: "<id> <display name>", or "NONE"
//   showsin NAME TEXT             whether the named item shows a text containing TEXT
//   custommodel URL [NAME [KEY]]  (with a backend) adds a custom chat model at that endpoint
//                        (NAME: its display name and the model it asks for, default "Scripted"
//                        asking for "scripted-model"; KEY: its API key, else a working one): "OK"
//   pickmodel NAME [ID]  picks the enabled model of that display name for the conversation ID
//                        (default: the one about to start) as the composer's model dock does:
//                        "OK" or "NONE"
//   persona ID           picks the persona of the conversation about to start, as its menu does: "OK"
//   hooks JSON           the user's hooks settings become JSON, as the hooks settings page saves
//                        them: "OK" or "NONE"
//   markdown TEXT        one JSON line: how the shown rich text holding TEXT renders (its
//                        blocks' sizes, weights, backgrounds and spacing, its tables' lines), or
//                        "NONE"
//   chat                 one JSON line: the conversation, busy, error, whether a permission
//                        question waits ("asking"), its persona and model pick, and the
//                        transcript's texts
//   friendchat           one JSON line: the shown friend conversation: its friend, its bubbles
//                        oldest first ([{"text", "mine", "status": sent|pending|failed,
//                        "showsTime"}]), the list's distance from its newest end ("fromNewest")
//                        and how far it scrolls at all ("extent"), and the friend's row in the
//                        sidebar: whether it is marked unread, its latest message ("preview");
//                        or "NONE"
//   composer [NAME]      one JSON line: the composer's text (chips as ⟨kind:label⟩), the agent
//                        chat's pending attachments, slash rows and hint, bash ghost; of the bar
//                        with that object name (default "commandBar"), a shown one first
//   queue TEXT           puts a prompt in the current conversation's command queue: "OK" or "NONE"
//   signup EMAIL PASSWORD NAME  (on the sign-in screens) signs up as the login page's button does:
//                        "OK" at once; "EVENT signup failed: …" when it fails
//   send TEXT            sends a prompt in the current conversation as the composer's Return
//                        does: "OK", or "NONE" when the chat did not take it
//   compiled             one JSON line: the names of the QML files the window has compiled so far,
//                        in order (["TlApp.qml", …])
//   conversations        one JSON line: the signed-in user's conversations ([{"id", "title"}])
//                        (once a frame has shown the composer and the list has been read, the
//                        harness says "EVENT firstscreen" by itself)
//   open ID              opens the conversation as the sidebar does: "OK"
//   newchat              starts a new conversation as the sidebar's button does: "OK"
//   rename ID TITLE      renames it as the sidebar does: "OK"
//   delete ID            deletes it as the sidebar does: "OK"
//   go PATH              the router goes to PATH: "OK"
//   push PATH            the router pushes PATH over the current page: "OK"
//   registertree NAME [SPECIES [DAYS]]  (signed in) registers a tree of that cultivar name (and
//                        species id, "-" for none; planted DAYS days ago, else 400) through the
//                        tree repository: its id, or "NONE"
//   caretask DAYS TREE TITLE  (signed in) a manual care task due DAYS days from today
//                        (negative: overdue) for that tree id ("-": none): "OK" or "NONE"
//   carelog TREE ACTION DAYS JSON  (signed in) a care log of that action (database text)
//                        performed DAYS days ago with those metrics: its id, or "NONE"
//   overrides KEY VALUE  sets the generation override "enabled" (true/false) or "temperature"
//                        in the user's settings as the settings page does: "OK" or "NONE"
//   personas ID,ID       the user's enabled personas, set as the settings page does (without a
//                        backend: the defaults the window reads): "OK", or "NONE" when the
//                        user's settings did not load
//   features ID,ID       the same for the enabled features
//   settings             one JSON line: the user's settings document as this device holds it
//   post PATH            posts an open-in-editor event for a file, as the MCP page does: "OK"
//   openfile PATH        opens a file in the coding workspace as a chat link does: "OK"
//   codingpanel open|close  opens or closes the coding panel as the avatar menu does: "OK"
//   tabs                 one JSON line: the open tabs ([{"path", "kind", "preview"}]) and "active"
//   fileicon NAME        the file icon of a base name: "<code point hex> <colour>"
//   pickfolder PATH      the folder that every later folder picker answers: "OK"
//   pickimage PATH       the image file that every later photo picker answers: "OK"
//   drop PATH            drops that file from the file manager onto the chat pane: "OK"
//   pref KEY VALUE       sets a device preference (a string): "OK" or "NONE"
//   editor, editorcall OP JSON, editorscript JS   the file editor host (see below)
//   pagescript NAME JS   {"result"} of a script in the page of the code editor named NAME
//
// The window is the application's own composition (AppComposition); the harness changes only
// what a test must:
//   --app-data DIR       the app-data folder (default: the temporary folder)
//   --backend-url URL --backend-key KEY --email E --password P
//                        the backend at that address, signed in with that account before the
//                        window loads (its session kept in the app-data folder)
//   --backend URL KEY    the backend at that address, nobody signed in yet: the sign-in screens
//   --signed-in UID      no backend at all, with the window showing that user as signed in (no
//                        user's scope: the coding workspace and pages without an account); with
//                        neither of these the window shows the login route
//   --cooking, --plants, --friends   the signed-in user's enabled features become the cooking
//                        ones, the plant library, the friend contacts (as the settings page sets
//                        them) before READY
//   --work-environment-offer   the first main page offers the work environment (a modal
//                        dialog); otherwise it is taken as already offered
//   --hanging-session-end      a SessionEnd hook that never ends runs in the exit clean-up
//   --size WxH           the window's size
//   --installation-id ID this installation's id, in place of the machine's: two devices of one
//                        test run on one machine
// --sync, --mcp, --user-settings and --follow-sign-in are accepted and change nothing: the
// application always syncs, connects MCP servers, reads the user's settings and follows sign-in.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>

#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFontInfo>
#include <QHash>
#include <QKeySequence>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextTable>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <qcoro/qcorosignal.h>

#include "app/engine_contexts.h"
#include "app/friend_chat/fc_chat_page.h"
#include "app/friend_chat/fc_message_notifications.h"
#include "app/friend_chat/fc_pages.h"
#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/chat/cc_conversation_list_view.h"
#include "app/chat/chat_row_list_model.h"
#include "app/chat/chat_session_context.h"
#include "app/coding/cc_file_editor_host.h"
#include "app/coding/coding_projects.h"
#include "app/coding/coding_workspace.h"
#include "app/coding/monaco_editor_controller.h"
#include "app/coding/web_engine.h"
#include "app/composer/chip_text.h"
#include "app/composer/command_bar_model.h"
#include "app/guarded_launcher.h"
#include "app/main_page.h"
#include "app/router.h"
#include "app/shell_services.h"
#include "app/state/auth/auth_controller.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "services/domain_data/episodes.h"
#include "services/sync/application/sync_scope.h"
#include "services/billing/credits.h"
#include "bootstrap/startup_state.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_conversation_list.h"
#include "entrypoints/app_composition.h"
#include "query/command_queue.h"
#include "services/api/model_catalog_repository.h"
#include "services/coding_workspace/editor_resolver.h"
#include "services/coding_workspace/open_tabs.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/photo_capture_controller.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/current_user_id_cache.h"
#include "services/supabase/supabase_client_provider.h"
#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"
#include "utils/network_reports.h"
#include "utils/preferences.h"
#include "utils/settings/model_params.h"
#include "utils/settings/user_settings.h"

using namespace tl;

namespace {

QStringList cookingFeatureIds() {
    return {QStringLiteral("general_episodes"), QStringLiteral("cooking_recipes"), QStringLiteral("kitchen_appliances"),
            QStringLiteral("condiment_inventory")};
}

struct FixedAuth : AuthSource {
    std::optional<QString> user;
    bool signedIn() const override { return user.has_value(); }
    std::optional<QString> userId() const override { return user; }
};

// Items of popups (the close dialog) live on the window's overlay, outside the content item.
QQuickItem *findInItems(QQuickItem *item, const QString &name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findInItems(child, name)) return found;
    return nullptr;
}
QQuickItem *findItem(QQuickWindow *window, const QString &name) {
    QQuickItem *root = window->contentItem();
    while (root && root->parentItem()) root = root->parentItem();
    if (QQuickItem *found = findInItems(root, name)) return found;
    return window->findChild<QQuickItem *>(name);
}

/// Whether a visible item (inside visible parents) shows a text containing `needle`.
bool showsText(QQuickItem *item, const QString &needle) {
    if (!item || !item->isVisible()) return false;
    const QVariant text = item->property("text");
    if (text.isValid() && text.toString().contains(needle)) return true;
    for (QQuickItem *child : item->childItems())
        if (showsText(child, needle)) return true;
    return false;
}

/// The shown items under `item` with an object name, as window rectangles cut by their
/// clipping ancestors; items cut away entirely are left out.
void collectShown(QQuickItem *item, const QRectF &clip, QJsonArray &out) {
    if (!item || !item->isVisible() || item->opacity() <= 0) return;
    if (item->objectName() == QLatin1String("appMenuBar")) return;
    const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRectF shown = clip.intersected(rect);
    if (!item->objectName().isEmpty() && shown.width() >= 1 && shown.height() >= 1)
        out.append(QJsonArray{item->objectName(), qRound(shown.x()), qRound(shown.y()), qRound(shown.width()),
                              qRound(shown.height())});
    const QRectF inner = item->clip() ? shown : clip;
    if (inner.isEmpty() && item->clip()) return;
    for (QQuickItem *child : item->childItems()) collectShown(child, inner, out);
}

/// The shown rich text (a transcript's Markdown, say) whose document holds `needle`.
QTextDocument *findShownDocument(QQuickItem *item, const QString &needle) {
    if (!item || !item->isVisible() || item->opacity() <= 0) return nullptr;
    if (auto *handle = item->property("textDocument").value<QQuickTextDocument *>())
        if (QTextDocument *doc = handle->textDocument(); doc && doc->toPlainText().contains(needle)) return doc;
    for (QQuickItem *child : item->childItems())
        if (QTextDocument *doc = findShownDocument(child, needle)) return doc;
    return nullptr;
}

/// How a document's blocks render: per block its text, heading level, the first fragment's
/// pixel size, weight and fixed pitch, the block's background, line height and space below;
/// per table its line width and colour and its head row's weight.
QJsonObject describeDocument(QTextDocument *doc) {
    QJsonArray blocks;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat bf = block.blockFormat();
        const QTextCharFormat cf = block.begin().atEnd() ? block.charFormat() : block.begin().fragment().charFormat();
        const QFont font = cf.font();
        blocks.append(QJsonObject{{"text", block.text()},
                                  {"heading", bf.headingLevel()},
                                  {"size", font.pixelSize() > 0 ? font.pixelSize() : qRound(font.pointSizeF() * 96 / 72)},
                                  {"weight", font.weight()},
                                  {"fixed", cf.fontFixedPitch() || QFontInfo(font).fixedPitch()},
                                  {"background", bf.background().style() == Qt::NoBrush ? QString() : bf.background().color().name()},
                                  {"lineHeight", bf.lineHeightType() == QTextBlockFormat::ProportionalHeight ? bf.lineHeight() : 100},
                                  {"minimumLineHeight", bf.lineHeightType() == QTextBlockFormat::MinimumHeight ? bf.lineHeight() : 0},
                                  {"lines", block.layout()->lineCount()},
                                  {"pitch", block.layout()->lineCount() > 1
                                                ? block.layout()->lineAt(1).y() - block.layout()->lineAt(0).y() : 0},
                                  {"bottomMargin", bf.bottomMargin()}});
    }
    QJsonArray tables;
    for (QTextFrame *frame : doc->rootFrame()->childFrames())
        if (auto *table = qobject_cast<QTextTable *>(frame)) {
            const QTextTableFormat tf = table->format();
            const QTextCharFormat head = table->cellAt(0, 0).firstCursorPosition().charFormat();
            bool middle = true;
            for (int row = 0; row < table->rows(); ++row)
                for (int column = 0; column < table->columns(); ++column)
                    middle = middle && table->cellAt(row, column).format().verticalAlignment() == QTextCharFormat::AlignMiddle;
            tables.append(QJsonObject{{"border", tf.border()},
                                      {"borderColor", tf.borderBrush().color().name()},
                                      {"collapse", tf.borderCollapse()},
                                      {"middle", middle},
                                      {"top", doc->documentLayout()->frameBoundingRect(table).top()},
                                      {"bottom", doc->documentLayout()->frameBoundingRect(table).bottom()},
                                      {"rows", table->rows()},
                                      {"headWeight", head.font().weight()}});
        }
    return QJsonObject{{"blocks", blocks}, {"tables", tables}, {"height", doc->size().height()}};
}

/// The innermost shown item whose "text" is `text` (a menu entry's may go on with a tab and its
/// shortcut).
QQuickItem *findShownText(QQuickItem *item, const QString &text) {
    if (!item || !item->isVisible() || item->opacity() <= 0) return nullptr;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findShownText(child, text)) return found;
    const QString value = item->property("text").toString();
    return value == text || value.startsWith(text + QLatin1Char('\t')) ? item : nullptr;
}

/// The shown text items (those with a "textFormat") whose text holds `needle`.
void collectShownTexts(QQuickItem *item, const QString &needle, QList<QQuickItem *> &out) {
    if (!item || !item->isVisible() || item->opacity() <= 0) return;
    if (item->property("textFormat").isValid() && item->property("text").toString().contains(needle)) out << item;
    for (QQuickItem *child : item->childItems()) collectShownTexts(child, needle, out);
}

/// How the shown text items whose whole text is `text` fit: per item whether its text is elided,
/// its width beside the width its text needs on one line, and whether a clipping ancestor (a
/// scrolling strip, a popup) cuts off part of what it draws.
void collectTextFit(QQuickItem *item, const QRectF &clip, const QString &text, QJsonArray &out) {
    if (!item || !item->isVisible() || item->opacity() <= 0) return;
    if (item->property("textFormat").isValid() && item->property("text").toString() == text) {
        const qreal drawnWidth = std::max(item->width(), item->property("contentWidth").toReal());
        const qreal drawnHeight = std::max(item->height(), item->property("contentHeight").toReal());
        const QRectF drawn = item->mapRectToScene(QRectF(0, 0, drawnWidth, drawnHeight));
        const QRectF shown = clip.intersected(drawn);
        out.append(QJsonObject{{"truncated", item->property("truncated").toBool()},
                               {"width", item->width()},
                               {"implicitWidth", item->implicitWidth()},
                               {"lines", item->property("lineCount").toInt()},
                               {"cut", shown.width() + 0.5 < drawn.width() || shown.height() + 0.5 < drawn.height()}});
    }
    const QRectF inner = item->clip() ? clip.intersected(item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))) : clip;
    for (QQuickItem *child : item->childItems()) collectTextFit(child, inner, text, out);
}

/// The first shown item with that object name.
QQuickItem *findShownNamed(QQuickItem *item, const QString &name) {
    if (!item || !item->isVisible() || item->opacity() <= 0) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findShownNamed(child, name)) return found;
    return nullptr;
}

/// The key sequence of an xdotool chord ("ctrl+super+b", "ctrl+comma"): Super is Qt's Meta.
QKeySequence sequenceOfChord(const QString &chord) {
    static const QHash<QString, QString> names{{QStringLiteral("ctrl"), QStringLiteral("Ctrl")},
                                               {QStringLiteral("super"), QStringLiteral("Meta")},
                                               {QStringLiteral("alt"), QStringLiteral("Alt")},
                                               {QStringLiteral("shift"), QStringLiteral("Shift")},
                                               {QStringLiteral("comma"), QStringLiteral(",")},
                                               {QStringLiteral("period"), QStringLiteral(".")}};
    QStringList parts;
    for (const QString &part : chord.split(QLatin1Char('+'), Qt::SkipEmptyParts)) {
        const QString lower = part.toLower();
        parts << names.value(lower, lower.size() == 1 ? lower.toUpper() : part.left(1).toUpper() + part.mid(1));
    }
    return QKeySequence::fromString(parts.join(QLatin1Char('+')), QKeySequence::PortableText);
}

/// Whether an enabled shortcut of the window's items answers `sequence`.
bool hasEnabledShortcut(QQuickItem *item, const QKeySequence &sequence) {
    if (!item) return false;
    for (QObject *child : item->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickShortcut") != 0 || !child->property("enabled").toBool()) continue;
        const QVariant value = child->property("sequence");
        const QKeySequence held = value.typeId() == QMetaType::QKeySequence ? value.value<QKeySequence>()
                                                                             : QKeySequence::fromString(value.toString(), QKeySequence::PortableText);
        if (held == sequence) return true;
    }
    for (QQuickItem *child : item->childItems())
        if (hasEnabledShortcut(child, sequence)) return true;
    return false;
}

/// Answers and events start with ">> ", so that log lines and toolkit warnings never pass for them.
void say(const QString &line) {
    std::fputs((QStringLiteral(">> ") + line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

}  // namespace

/// The answer of "editorscript" and "pagescript": the script's value in one code editor's page
/// (a free coroutine: GCC 12 loses the parameters of coroutine lambdas).
QCoro::Task<void> sayPageScript(QPointer<tl::MonacoEditorController> c, QString script) {
    QJsonObject o;
    try {
        if (!c) throw tl::MonacoError(QStringLiteral("no editor"));
        auto running = c->runScript(script);
        const QVariant result = co_await std::move(running);
        o.insert("result", QJsonValue::fromVariant(result));
    } catch (const std::exception &e) {
        o.insert("error", QString::fromLocal8Bit(e.what()));
    }
    say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

/// The answer of the "editor" and "editorcall" commands.
QCoro::Task<void> sayEditorState(QPointer<tl::CcFileEditorHost> host, QString command, QString arg) {
    using namespace tl;
    QPointer<MonacoEditorController> c = host->controller();
    QJsonObject o;
    try {
        if (command == QStringLiteral("editorcall")) {
            if (!c) throw MonacoError(QStringLiteral("no editor"));
            const QVariantMap args = QJsonDocument::fromJson(arg.section(u' ', 1).toUtf8()).object().toVariantMap();
            auto calling = c->call(arg.section(u' ', 0, 0), args);
            const QVariant result = co_await std::move(calling);
            o.insert("result", QJsonValue::fromVariant(result));
        } else {
            o.insert("shown", host->shown());
            o.insert("banner", host->banner());
            o.insert("ready", c && c->ready());
            if (CcTextFileEditorModel *m = host->activeModel()) {
                o.insert("path", m->filePath());
                o.insert("dirty", m->isDirty());
                o.insert("encoding", m->encoding().charset);
                o.insert("readonly", m->isReadonly());
            }
            QString text;
            if (c && c->ready()) {
                auto reading = host->shownDocumentText();
                text = co_await std::move(reading);
            }
            o.insert("text", text);
        }
    } catch (const std::exception &e) {
        o.insert("error", QString::fromLocal8Bit(e.what()));
    }
    say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

/// Once the signed-in user's settings document has loaded, changes it as the settings page does;
/// false when there is no document within the limit (or nobody is signed in).
bool updateUserSettings(UserSettingsScope *userSettings, const std::function<void(UserSettings &)> &change) {
    if (!userSettings) return false;
    const bool loaded = QCoro::waitFor([](QPointer<UserSettingsScope> scope) -> QCoro::Task<bool> {
        QDeadlineTimer deadline(30000);
        while (scope && !deadline.hasExpired()) {
            UserSettingsController *controller = scope->controller();
            if (controller && controller->settings()) co_return true;
            QTimer pause;
            pause.setSingleShot(true);
            pause.start(50);
            co_await qCoro(&pause, &QTimer::timeout);
        }
        co_return false;
    }(userSettings));
    UserSettingsController *controller = loaded ? userSettings->controller() : nullptr;
    if (!controller) return false;
    return controller->updateValue([&change](const UserSettings &current) {
        UserSettings next = current;
        change(next);
        return next;
    }) != nullptr;
}

int main(int argc, char *argv[]) {
    tl::prepareWebEngine();  // before the application object
    QApplication app(argc, argv);
    tl::releaseGraphicsEnvironment();
    QApplication::setApplicationName(QStringLiteral("TolvaneHarness"));
    const QStringList args = app.arguments();
    auto option = [&](const QString &name) -> std::optional<QString> {
        const int i = args.indexOf(name);
        if (i < 0 || i + 1 >= args.size()) return std::nullopt;
        return args.at(i + 1);
    };
    if (qEnvironmentVariableIsSet("TL_HARNESS_LOG")) setLogToStderr(true);

    AppCompositionOptions options;
    options.appDataRoot = option(QStringLiteral("--app-data")).value_or(QDir::tempPath());
    options.offerWorkEnvironment = args.contains(QStringLiteral("--work-environment-offer"));
    if (const auto installation = option(QStringLiteral("--installation-id"))) {
        InstallationIdAccess access = InstallationIdAccess::platform();
        access.platformId = [id = *installation]() -> std::optional<QString> { return id; };
        options.installation = access;
    }
    // The display has no sound output and no notification service: what the friend chat would
    // play or show is written out, for the tests to read.
    options.friendMessageSinks = [](QObject *) {
        return FriendMessageNotificationSinks{
            [](const QString &asset) { say(QStringLiteral("EVENT sound ") + asset); },
            [](const QString &title, const QString &body) { say(QStringLiteral("EVENT notify ") + title + u'\t' + body); }};
    };
    FixedAuth fixedAuth;
    if (const auto url = option(QStringLiteral("--backend-url"))) {
        options.backend = BackendConfig{*url, option(QStringLiteral("--backend-key")).value_or(QString())};
    } else if (const int at = args.indexOf(QStringLiteral("--backend")); at >= 0 && at + 2 < args.size()) {
        options.backend = BackendConfig{args.at(at + 1), args.at(at + 2)};
    } else {
        options.withoutBackend = true;
        fixedAuth.user = option(QStringLiteral("--signed-in"));
        options.auth = &fixedAuth;
    }
    AppComposition composition(options);
    try {
        composition.start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "start-up failed: %s\n", e.what());
        return 2;
    }
    if (option(QStringLiteral("--backend-url"))) {
        // Signed in as the user would on the login page; the user's scope follows.
        try {
            QCoro::waitFor(supabaseClientProvider().signInWithPassword(option(QStringLiteral("--email")).value_or(QString()),
                                                                       option(QStringLiteral("--password")).value_or(QString())));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "sign-in failed: %s\n", e.what());
            return 3;
        }
        QCoro::waitFor(composition.authScope().onUserChanged(currentUserIdProvider().value()));
    }
    UserSettingsScope *userSettings = composition.userSettings();
    std::optional<QStringList> features;
    if (args.contains(QStringLiteral("--cooking"))) features = cookingFeatureIds();
    else if (args.contains(QStringLiteral("--plants")))
        features = QStringList{QStringLiteral("general_episodes"), QStringLiteral("plant_library")};
    else if (args.contains(QStringLiteral("--friends"))) features = QStringList{QStringLiteral("friend_contacts")};
    if (features && !updateUserSettings(userSettings, [&](UserSettings &s) { s.enabledFeatureIds = *features; })) {
        std::fprintf(stderr, "the user's settings did not load\n");
        return 4;
    }
    // Every QML file the engine compiles passes here first: what the first screen compiles is
    // what its start pays for.
    struct CompiledFiles : QQmlAbstractUrlInterceptor {
        QStringList names;
        QUrl intercept(const QUrl &url, DataType type) override {
            if (type == QmlFile && !names.contains(url.fileName())) names << url.fileName();
            return url;
        }
    };
    // Kept for the life of the process: the engine may outlive this scope's locals.
    auto *compiled = new CompiledFiles;
    composition.shell().engine().addUrlInterceptor(compiled);
    if (!composition.load()) return 2;
    AppShell &shell = composition.shell();
    AuthScope *authScope = &composition.authScope();
    ChatSessionContext &chatSession = composition.chatSession();
    ConversationListContext &conversationList = composition.conversationList();
    CodingProjects &codingProjects = composition.codingProjects();
    CodingWorkspace &codingWorkspace = composition.codingWorkspace();
    QQuickWindow *window = shell.window();
    if (const auto size = option(QStringLiteral("--size"))) {
        const QStringList wh = size->split(QLatin1Char('x'));
        window->resize(wh.value(0).toInt(), wh.value(1).toInt());
    }

    if (args.contains(QStringLiteral("--hanging-session-end"))) {
        // A SessionEnd hook that never ends, among what the exit clean-up runs (it has no limit
        // of its own: the quit's limit must end it).
        startup::setProjectRoot(QDir::tempPath());
        // Held by the clean-up below: the session's hooks run through it.
        const HookDispatcherPtr hooks = buildHookDispatcher([](const QString &) { return std::nullopt; });
        bindSessionHookDispatcher(QStringLiteral("s1"), hooks);
        captureHooksConfigSnapshot(QStringLiteral("s1"), hooksSettingsFromJson(Json::parse(
            R"({"SessionEnd":[{"hooks":[{"type":"command","command":"sleep 30"}]}]})")));
        startup::registerCleanup([hooks]() -> QCoro::Task<void> {
            auto input = std::make_shared<SessionEndInput>();
            input->sessionId = QStringLiteral("s1");
            input->reason = QStringLiteral("other");
            logLine(QStringLiteral("[harness] session end hooks started"));
            co_await dispatchOutsideLoop(input, QStringLiteral("other"));
        });
    }
    // The signed-in user's settings, or the defaults the window reads without a backend, as the
    // settings page would change them.
    const auto changeSettings = [&composition, userSettings](const std::function<void(UserSettings &)> &change,
                                                             const std::function<void(DefaultUserSettingsSource &)> &offline) {
        if (DefaultUserSettingsSource *defaults = composition.defaultSettings()) {
            offline(*defaults);
            return true;
        }
        return updateUserSettings(userSettings, change);
    };

    QSocketNotifier input(fileno(stdin), QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string raw;
        if (!std::getline(std::cin, raw)) {
            input.setEnabled(false);
            return;
        }
        const QString line = QString::fromStdString(raw).trimmed();
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        const QString arg = line.section(QLatin1Char(' '), 1);
        if (command == QStringLiteral("screenshot")) {
            const bool ok = window->grabWindow().save(arg);
            say(ok ? QStringLiteral("OK") : QStringLiteral("FAILED"));
        } else if (command == QStringLiteral("state")) {
            QJsonObject o;
            o.insert("path", shell.router()->currentPath());
            o.insert("page", shell.router()->currentPage());
            o.insert("visible", window->isVisible());
            o.insert("active", QGuiApplication::applicationState() == Qt::ApplicationActive);
            o.insert("width", window->width());
            o.insert("height", window->height());
            o.insert("x", window->x());
            o.insert("y", window->y());
            o.insert("trayVisible", shell.desktop()->trayVisible());
            o.insert("dialogShown", shell.closeDialog()->timesShown());
            o.insert("dialogOpen", shell.closeDialog()->isOpen());
            o.insert("closeBehavior", closeBehaviorName(CloseBehaviorStore::value()));
            o.insert("codingPanelOpen", shell.layout()->codingPanelOpen());
            o.insert("project", codingProjects.activeProjectId());
            o.insert("conversation", shell.mainState()->currentConversationText());
            o.insert("dismissTick", shell.mainState()->commandBarDismissTick());
            QQuickItem *narrow = findItem(window, QStringLiteral("narrowLayout"));
            o.insert("layout", narrow && narrow->isVisible() ? QStringLiteral("narrow") : QStringLiteral("desktop"));
            if (QQuickItem *qr = findItem(window, QStringLiteral("qrLoginView"))) {
                o.insert("qrChallenge", qr->property("challengeId").toString());
                o.insert("qrState", qr->property("qrState").toString());
                o.insert("qrConfirmedBy", qr->property("confirmedBy").toString());
            }
            o.insert("authBusy", composition.authController().isBusy());
            o.insert("authError", composition.authController().errorText());
            if (QQuickItem *box = findItem(window, QStringLiteral("authErrorText")))
                o.insert("authErrorShown", box->isVisible() ? box->property("text").toString() : QString());
            if (isBackendClientReady()) {
                const BackendClient &client = supabaseClientProvider();
                o.insert("userEmail", client.currentSession() ? client.currentSession()->user.email : QString());
            }
            say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("geometry")) {
            // A shown item first: a hidden copy (the closed drawer's sidebar) may come earlier.
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QQuickItem *item = findShownNamed(root, arg);
            if (!item) item = findItem(window, arg);
            if (!item) {
                say(QStringLiteral("NONE"));
                return;
            }
            // The box the item covers on screen: a rotated item's own corner is elsewhere.
            const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            const QPointF topLeft = window->mapToGlobal(box.topLeft());
            say(QStringLiteral("%1 %2 %3 %4").arg(int(topLeft.x())).arg(int(topLeft.y())).arg(int(box.width())).arg(int(box.height())));
        } else if (command == QStringLiteral("layout")) {
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QJsonArray items;
            collectShown(root, QRectF(-1e6, -1e6, 2e6, 2e6), items);
            QQuickItem *menuBar = findItem(window, QStringLiteral("appMenuBar"));
            QJsonObject o{{"width", window->width()},
                          {"height", window->height()},
                          {"menuBar", menuBar && menuBar->isVisible() ? qRound(menuBar->height()) : 0},
                          {"items", items}};
            // A list scrolled past its end shows an empty band under its last row.
            if (QQuickItem *list = findItem(window, QStringLiteral("chatList")); list && list->isVisible()) {
                const qreal end = list->property("originY").toReal() + list->property("contentHeight").toReal() +
                                  list->property("bottomMargin").toReal();
                const qreal maxY = std::max(list->property("originY").toReal() - list->property("topMargin").toReal(),
                                            end - list->height());
                o.insert("overscroll", qRound(std::max<qreal>(0, list->property("contentY").toReal() - maxY)));
                o.insert("belowView", qRound(std::max<qreal>(0, maxY - list->property("contentY").toReal())));
                const qreal minY = list->property("originY").toReal() - list->property("topMargin").toReal();
                o.insert("aboveView", qRound(std::max<qreal>(0, list->property("contentY").toReal() - minY)));
                QJsonObject scroll;
                for (const char *name : {"contentY", "contentHeight", "originY", "height"})
                    scroll.insert(QLatin1String(name), list->property(name).toReal());
                if (QQuickItem *area = findItem(window, QStringLiteral("chatArea")))
                    for (const char *name : {"userScrolling", "spacerArmed", "forceBottomActive", "pinSettling", "pinnedKey"})
                        scroll.insert(QLatin1String(name), QJsonValue::fromVariant(area->property(name)));
                o.insert("scroll", scroll);
            }
            say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("find") || command == QStringLiteral("findin")) {
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QString text = arg;
            if (command == QStringLiteral("findin")) {
                root = findShownNamed(root, arg.section(QLatin1Char(' '), 0, 0));
                text = arg.section(QLatin1Char(' '), 1);
            }
            QQuickItem *item = findShownText(root, text);
            if (!item) {
                say(QStringLiteral("NONE"));
                return;
            }
            // The box the item covers on screen: a rotated item's own corner is elsewhere.
            const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            const QPointF topLeft = window->mapToGlobal(box.topLeft());
            say(QStringLiteral("%1 %2 %3 %4").arg(int(topLeft.x())).arg(int(topLeft.y())).arg(int(box.width())).arg(int(box.height())));
        } else if (command == QStringLiteral("textfit")) {
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QJsonArray fits;
            collectTextFit(root, QRectF(0, 0, window->width(), window->height()), arg, fits);
            say(QString::fromUtf8(QJsonDocument(fits).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("markdown")) {
            QTextDocument *doc = findShownDocument(window->contentItem(), arg);
            say(doc ? QString::fromUtf8(QJsonDocument(describeDocument(doc)).toJson(QJsonDocument::Compact)) : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("keyready")) {
            // A key reaches a shortcut once the window holds the keyboard focus and the shortcut
            // is registered and enabled (the menu's shortcuts come with its signed-in commands).
            if (!window->isActive()) say(QStringLiteral("NO the window is not active"));
            else if (!hasEnabledShortcut(window->contentItem(), sequenceOfChord(arg))) say(QStringLiteral("NO no enabled shortcut"));
            else say(QStringLiteral("YES"));
        } else if (command == QStringLiteral("focused")) {
            QQuickItem *item = window->activeFocusItem();
            while (item && item->objectName().isEmpty()) item = item->parentItem();
            say(item ? item->objectName() : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("reveal")) {
            // Scrolls the nearest scrolling ancestor of the named item so that the item's top
            // lies a little below the top of the view (as far as the content allows).
            QQuickItem *item = findItem(window, arg);
            QQuickItem *flick = item ? item->parentItem() : nullptr;
            while (flick && !flick->inherits("QQuickFlickable")) flick = flick->parentItem();
            QQuickItem *content = flick ? flick->property("contentItem").value<QQuickItem *>() : nullptr;
            if (!content) {
                say(QStringLiteral("NONE"));
            } else {
                const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
                const qreal room = flick->property("contentHeight").toReal() - flick->height();
                flick->setProperty("contentY", std::clamp(top - 24, 0.0, std::max(0.0, room)));
                say(QStringLiteral("OK"));
            }
        } else if (command == QStringLiteral("visible")) {
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QQuickItem *item = findShownNamed(root, arg);
            if (!item && (item = findItem(window, arg)) && !item->isVisible()) item = nullptr;
            say(item ? QStringLiteral("YES") : QStringLiteral("NO"));
        } else if (command == QStringLiteral("network")) {
            // Reports a failed ("failure") or a successful ("success") network call, as the
            // services do.
            if (arg == QStringLiteral("failure")) tl::reportNetworkFailure();
            else if (arg == QStringLiteral("success")) tl::reportNetworkSuccess();
            say(arg == QStringLiteral("failure") || arg == QStringLiteral("success") ? QStringLiteral("OK") : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("syncbannerdelay")) {
            QQuickItem *strip = findItem(window, QStringLiteral("syncBanner"));
            QQuickItem *banner = strip ? strip->parentItem() : nullptr;
            if (!banner) {
                say(QStringLiteral("NONE"));
            } else {
                const int before = banner->property("delayMs").toInt();
                banner->setProperty("delayMs", arg.toInt());
                say(QString::number(before));
            }
        } else if (command == QStringLiteral("visibletext")) {
            say(showsText(window->contentItem(), arg) ? QStringLiteral("YES") : QStringLiteral("NO"));
        } else if (command == QStringLiteral("showsin")) {
            // "showsin NAME TEXT": whether the named item (a popup's page too) shows the text.
            QQuickItem *item = findItem(window, arg.section(QLatin1Char(' '), 0, 0));
            say(showsText(item, arg.section(QLatin1Char(' '), 1)) ? QStringLiteral("YES") : QStringLiteral("NO"));
        } else if (command == QStringLiteral("textformat")) {
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QList<QQuickItem *> shown;
            collectShownTexts(root, arg, shown);
            // Text.PlainText is 0 in every text item's enumeration.
            const bool plain = std::all_of(shown.begin(), shown.end(), [](QQuickItem *t) { return t->property("textFormat").toInt() == 0; });
            say(shown.isEmpty() ? QStringLiteral("NONE") : plain ? QStringLiteral("PLAIN") : QStringLiteral("MARKUP"));
        } else if (command == QStringLiteral("text")) {
            QQuickItem *item = findItem(window, arg);
            say(item ? QStringLiteral("TEXT ") + item->property("text").toString().replace(QLatin1Char('\n'), QLatin1Char(' '))
                     : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("pickfolder")) {
            // The folder the next folder pickers answer, as if the user chose it.
            // A menu still shown when the (modal) picker opens would stay drawn behind it.
            CodingProjects::setFolderPicker([folder = arg, window] {
                QQuickItem *root = window->contentItem();
                while (root && root->parentItem()) root = root->parentItem();
                if (findShownNamed(root, QStringLiteral("addMenu:existing")))
                    logLine(QStringLiteral("[harness] the folder picker opened over a shown menu"));
                return folder;
            });
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("pickimage")) {
            // The file the photo pickers answer from now on, as if the user chose it.
            PhotoCaptureController::setPlatformImagePicker([file = arg](PhotoImageSource) -> QCoro::Task<std::optional<QString>> {
                co_return std::optional<QString>(file);  // a copy: the picker answers every time
            });
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("drop")) {
            chatSession.attachDroppedFiles({QUrl::fromLocalFile(arg)});
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("close")) {
            QCloseEvent event;
            QCoreApplication::sendEvent(window, &event);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("codingpanel")) {
            // Opens or closes the coding panel as the avatar menu's "Coding 工作区" does.
            if (arg == QStringLiteral("open")) AppLayoutManager::openCodingPanel(*shell.layout());
            else AppLayoutManager::closeCodingPanel(*shell.layout());
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("sidebar")) {
            shell.mainState()->setSidebarOpen(arg == QStringLiteral("open"));
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("defaultmodel")) {
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            if (!scope) {
                say(QStringLiteral("NONE"));
                return;
            }
            [](SignedInScope *scope) -> QCoro::Task<void> {
                try {
                    scope->models().refresh();
                    auto readDefault = scope->models().newConversationDefaultModelId();
                    const std::optional<QString> defaultId = co_await std::move(readDefault);
                    logLine(QStringLiteral("[harness] new conversation default ") + defaultId.value_or(QStringLiteral("none")));
                    auto pick = scope->models().sessionModel(QStringLiteral("harness-new-conversation"));
                    const std::optional<AiModel> model = co_await std::move(pick);
                    say(model ? model->id + QLatin1Char(' ') + model->displayName : QStringLiteral("NONE"));
                } catch (const std::exception &e) {
                    say(QStringLiteral("ERROR ") + QString::fromUtf8(e.what()));
                }
            }(scope);
        } else if (command == QStringLiteral("custommodel")) {
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            if (!scope) {
                say(QStringLiteral("NONE"));
                return;
            }
            [](SignedInScope *scope, QString url, QString name, QString key) -> QCoro::Task<void> {
                try {
                    AiModel model;
                    AiSubModel sub;
                    sub.baseUrl = url;
                    sub.model = name.isEmpty() ? QStringLiteral("scripted-model") : name;
                    sub.apiKey = key.isEmpty() ? QStringLiteral("sk-harness") : key;
                    model.children[QStringLiteral("chat")] = sub;
                    auto create = scope->customModels()->create(model.children, name.isEmpty() ? QStringLiteral("Scripted") : name,
                                                                CompositeMode::single);
                    co_await std::move(create);
                    scope->models().refresh();
                    say(QStringLiteral("OK"));
                } catch (const std::exception &e) {
                    say(QStringLiteral("ERROR ") + QString::fromUtf8(e.what()));
                }
            }(scope, arg.section(QLatin1Char(' '), 0, 0), arg.section(QLatin1Char(' '), 1, 1), arg.section(QLatin1Char(' '), 2, 2));
        } else if (command == QStringLiteral("pickmodel")) {
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            if (!scope) {
                say(QStringLiteral("NONE"));
                return;
            }
            [](QPointer<SignedInScope> scope, QString name, QString conversationId) -> QCoro::Task<void> {
                try {
                    auto list = scope->models().enabledModels();
                    const std::vector<AiModel> enabled = co_await std::move(list);
                    for (const AiModel &model : enabled)
                        if (scope && model.displayName == name) {
                            auto select = scope->models().select(conversationId, model);
                            co_await std::move(select);
                            say(QStringLiteral("OK"));
                            co_return;
                        }
                    say(QStringLiteral("NONE"));
                } catch (const std::exception &e) {
                    say(QStringLiteral("ERROR ") + QString::fromUtf8(e.what()));
                }
            }(scope, arg.section(QLatin1Char(' '), 0, 0), arg.section(QLatin1Char(' '), 1, 1));
        } else if (command == QStringLiteral("persona")) {
            chatSession.selectDraftPersona(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("hooks")) {
            const std::optional<Json> parsed = parseJson(arg);
            const bool changed = parsed && parsed->is_object() && updateUserSettings(userSettings, [&](UserSettings &s) {
                s.setHooks(hooksSettingsFromJson(*parsed));
            });
            say(changed ? QStringLiteral("OK") : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("chat")) {
            QJsonObject o;
            o.insert("conversation", chatSession.conversationId());
            o.insert("busy", chatSession.busy());
            o.insert("error", chatSession.errorText());
            o.insert("asking", chatSession.hasPendingAsk());
            if (SignedInScope *scope = authScope ? authScope->scope() : nullptr) {
                const QString id = chatSession.conversationId();
                const std::optional<QString> persona = scope->chats() ? scope->chats()->conversationPersona(id) : std::nullopt;
                o.insert("persona", persona.value_or(QString()));
                o.insert("model", scope->models().sessionModelId(id).state().value_or(QString()));
                // The credit balance has been read once (a user without a balance row reads 0).
                o.insert("balanceRead", scope->balance() && scope->balance()->value().has_value());
            }
            QJsonArray rows;
            const ChatRowListModel *model = chatSession.rowModel();
            for (int i = 0; i < model->rowCount(); ++i) {
                const QModelIndex index = model->index(i);
                QJsonObject row;
                row.insert("kind", model->data(index, ChatRowListModel::KindRole).toString());
                row.insert("text", model->data(index, ChatRowListModel::TextRole).toString());
                if (const QString output = model->data(index, ChatRowListModel::BashOutputRole).toString(); !output.isEmpty())
                    row.insert("bashOutput", output);
                rows.append(row);
            }
            o.insert("rows", rows);
            say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("friendchat")) {
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QQuickItem *page = findShownNamed(root, QStringLiteral("friendChatPage"));
            auto *session = page ? page->findChild<FriendChatSession *>(QStringLiteral("friendChatSession")) : nullptr;
            QQuickItem *list = page ? findShownNamed(page, QStringLiteral("friendMessageList")) : nullptr;
            if (!session || !list) {
                say(QStringLiteral("NONE"));
            } else {
                // The bubbles' model lists the newest first; the answer lists them as read, oldest first.
                const FriendMessageListModel &model = session->list();
                static const QStringList statuses{QStringLiteral("sent"), QStringLiteral("pending"), QStringLiteral("failed")};
                QJsonArray rows;
                for (int i = model.rowCount() - 1; i >= 0; --i) {
                    const QModelIndex index = model.index(i);
                    rows.append(QJsonObject{{"text", model.data(index, FriendMessageListModel::TextRole).toString()},
                                            {"mine", model.data(index, FriendMessageListModel::IsMeRole).toBool()},
                                            {"status", statuses.value(model.data(index, FriendMessageListModel::StatusRole).toInt())},
                                            {"showsTime", model.data(index, FriendMessageListModel::ShowTimeRole).toBool()}});
                }
                bool unread = false;
                QString preview;
                if (FriendPages *pages = engineContextFor<FriendPages>(session))
                    for (const QVariant &row : pages->friendRows())
                        if (row.toMap().value("friendId").toString() == session->friendId()) {
                            unread = row.toMap().value("unread").toBool();
                            preview = row.toMap().value("subtitle").toString();
                        }
                say(QString::fromUtf8(QJsonDocument(QJsonObject{{"friendId", session->friendId()},
                                                                {"preview", preview},
                                                                {"rows", rows},
                                                                {"fromNewest", list->property("fromNewest").toReal()},
                                                                {"extent", list->property("extent").toReal()},
                                                                {"unread", unread}})
                                          .toJson(QJsonDocument::Compact)));
            }
        } else if (command == QStringLiteral("composer")) {
            const QString name = arg.isEmpty() ? QStringLiteral("commandBar") : arg;
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QQuickItem *bar = findShownNamed(root, name);
            if (!bar) bar = findItem(window, name);
            auto *model = bar ? qobject_cast<CommandBarModel *>(bar->property("model").value<QObject *>()) : nullptr;
            if (!model) {
                say(QStringLiteral("NONE"));
                return;
            }
            QString shown;
            int chip = 0;
            const QVariantList chips = model->chips();
            for (const QChar c : model->text()) {
                if (c == kImageSentinel || c == kSlashSentinel || c == kFileSentinel) {
                    const QVariantMap m = chip < chips.size() ? chips.at(chip).toMap() : QVariantMap();
                    shown += QStringLiteral("<%1:%2>").arg(m.value("kind").toInt()).arg(m.value("label").toString());
                    ++chip;
                } else {
                    shown += c;
                }
            }
            QJsonObject o;
            o.insert("text", shown);
            o.insert("images", int(chatSession.pendingImages().size()));
            o.insert("files", int(chatSession.pendingFiles().size()));
            QJsonArray slash;
            for (const auto &s : model->slashSuggestions()) slash.append(s.displayText);
            o.insert("slash", slash);
            o.insert("slashOpen", model->slashOpen());
            o.insert("slashIndex", model->slashIndex());
            o.insert("hint", model->slashHintText());
            o.insert("ghost", model->bashGhostText());
            o.insert("pasted", int(model->pastedTextRefs().size()));
            QQuickItem *field = findInItems(bar, QStringLiteral("composer"));
            o.insert("placeholder", field ? field->property("placeholderText").toString() : QString());
            say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("queue")) {
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            const auto &lookup = scope && scope->chats() ? scope->chats()->services().loadedCommandQueue : nullptr;
            const std::shared_ptr<CommandQueue> queue = lookup ? lookup(chatSession.conversationId()) : nullptr;
            if (!queue) {
                say(QStringLiteral("NONE"));
                return;
            }
            QueuedCommand queued;
            queued.value = arg;
            queue->enqueue(queued);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("signup")) {
            const QStringList words = arg.split(QLatin1Char(' '));
            launchGuarded(&composition.authController(),
                          composition.authController().signUp(words.value(0), words.value(1), words.value(2)),
                          [](const QString &error) { say(QStringLiteral("EVENT signup failed: ") + error); });
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("send")) {
            say(chatSession.send(arg) ? QStringLiteral("OK") : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("compiled")) {
            say(QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(compiled->names)).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("conversations")) {
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            DurevudChatsNotifier *list = scope ? scope->chatList() : nullptr;
            QJsonArray rows;
            if (list && list->value())
                for (const ConversationEntity &e : *list->value()) rows.append(QJsonObject{{"id", e.id}, {"title", e.title}});
            say(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("newchat")) {
            conversationList.newChat();
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("open")) {
            conversationList.openConversation(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("rename")) {
            conversationList.rename(arg.section(QLatin1Char(' '), 0, 0), arg.section(QLatin1Char(' '), 1));
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("delete")) {
            conversationList.remove(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("go")) {
            shell.router()->go(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("push")) {
            shell.router()->push(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("pref")) {
            // A device preference of this process (addresses of services the test stubs).
            say(Preferences::instance().setString(arg.section(QLatin1Char(' '), 0, 0), arg.section(QLatin1Char(' '), 1)) ? QStringLiteral("OK")
                                                                                                                     : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("registertree")) {
            // A tree the signed-in user registered, written through the orchard's tree repository.
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            orchard::OrchardViews *orchardViews = scope ? scope->orchard() : nullptr;
            const auto uid = orchardViews ? orchardViews->currentUserId() : std::nullopt;
            if (!uid) {
                say(QStringLiteral("NONE"));
            } else {
                orchard::TreeEntity tree;
                tree.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                tree.userId = *uid;
                tree.cultivarName = arg.section(QLatin1Char(' '), 0, 0);
                if (const QString species = arg.section(QLatin1Char(' '), 1, 1); !species.isEmpty() && species != u"-")
                    tree.speciesId = species;
                const QString days = arg.section(QLatin1Char(' '), 2, 2);
                tree.plantDate = QDateTime::currentDateTimeUtc().addDays(-(days.isEmpty() ? 400 : days.toInt()));
                tree.createdAt = tree.updatedAt = QDateTime::currentDateTimeUtc();
                QCoro::waitFor(orchardViews->trees()->createTree(tree));
                say(tree.id);
            }
        } else if (command == QStringLiteral("caretask") || command == QStringLiteral("carelog")) {
            // Care rows of the signed-in user, written through the orchard's repositories.
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            orchard::OrchardViews *orchardViews = scope ? scope->orchard() : nullptr;
            const auto uid = orchardViews ? orchardViews->currentUserId() : std::nullopt;
            const QStringList parts = arg.split(QLatin1Char(' '));
            if (!uid || parts.size() < (command == QStringLiteral("caretask") ? 3 : 4)) {
                say(QStringLiteral("NONE"));
            } else if (command == QStringLiteral("caretask")) {
                const QString tree = parts[1];
                QCoro::waitFor(orchardViews->careSchedule()->createManualTask(
                    QDateTime(QDate::currentDate().addDays(parts[0].toInt()), QTime(0, 0)), std::nullopt, std::nullopt,
                    parts.mid(2).join(QLatin1Char(' ')), tree == u"-" ? std::nullopt : std::optional<QString>(tree)));
                say(QStringLiteral("OK"));
            } else {
                // "carelog <tree id> <action> <days ago> <metrics JSON>": a care log the user recorded.
                orchard::CareLogEntity log;
                log.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                log.treeId = parts[0];
                log.userId = *uid;
                log.actionType = orchard::careActionFromDbValue(parts[1]);
                log.metrics = parseJson(parts.mid(3).join(QLatin1Char(' '))).value_or(Json::object());
                log.performedAt = QDateTime::currentDateTimeUtc().addDays(-parts[2].toInt());
                log.createdAt = QDateTime::currentDateTimeUtc();
                QCoro::waitFor(orchardViews->careLogs()->createLog(log));
                say(log.id);
            }
        } else if (command == QStringLiteral("episode")) {
            // "episode <id or -> <hours ago> <title>": a daily note of the signed-in user, saved
            // (or, under an id, changed) through the episode store as the AI would.
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            SyncScope *sync = scope ? scope->sync() : nullptr;
            const QStringList parts = arg.split(QLatin1Char(' '));
            if (!sync || !sync->database() || !sync->generic() || parts.size() < 3) {
                say(QStringLiteral("NONE"));
            } else {
                EpisodeRepository episodes(sync->database(), sync->generic());
                EpisodeSave save;
                save.userId = scope->userId();
                save.title = parts.mid(2).join(QLatin1Char(' '));
                save.occurredAt = Timestamp::fromDateTime(QDateTime::currentDateTimeUtc().addSecs(-3600 * parts[1].toLongLong()));
                if (parts[0] != u"-") save.episodeId = parts[0];
                say(QCoro::waitFor(episodes.save(save)));
            }
        } else if (command == QStringLiteral("focus")) {
            // Gives the named item the keyboard focus. A row of a list is focused as the list's
            // current row, which is what the arrow keys move and what the list keeps focused.
            QQuickItem *item = findItem(window, arg);
            QQuickItem *view = item ? item->parentItem() : nullptr;
            while (view && !view->inherits("QQuickItemView")) view = view->parentItem();
            if (QQuickItem *content = view ? view->property("contentItem").value<QQuickItem *>() : nullptr) {
                const QPointF at = item->mapToItem(content, QPointF(item->width() / 2, item->height() / 2));
                int index = -1;
                QMetaObject::invokeMethod(view, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, at.x()), Q_ARG(qreal, at.y()));
                view->setProperty("currentIndex", index);
                view->forceActiveFocus(Qt::OtherFocusReason);
            } else if (item) {
                item->forceActiveFocus(Qt::OtherFocusReason);
            }
            say(item && item->hasActiveFocus() ? QStringLiteral("OK") : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("overrides")) {
            UserSettingsController *controller = userSettings ? userSettings->controller() : nullptr;
            const QString key = arg.section(QLatin1Char(' '), 0, 0);
            const QString value = arg.section(QLatin1Char(' '), 1);
            const UserSettingsPtr next = controller ? controller->updateValue([&](const UserSettings &current) {
                UserSettings s = current;
                ModelOverrides o = s.ai.modelOverrides ? *s.ai.modelOverrides : ModelOverrides{};
                if (key == QStringLiteral("enabled")) o.enabled = value == QStringLiteral("true");
                else o.temperature = value.toDouble();
                s.ai.modelOverrides = std::make_shared<const ModelOverrides>(o);
                return s;
            }) : nullptr;
            say(next ? QStringLiteral("OK") : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("personas") || command == QStringLiteral("features")) {
            const QStringList ids = arg.split(QLatin1Char(','), Qt::SkipEmptyParts);
            const bool personas = command == QStringLiteral("personas");
            const bool changed = changeSettings(
                [&](UserSettings &s) { (personas ? s.enabledPersonaIds : s.enabledFeatureIds) = ids; },
                [&](DefaultUserSettingsSource &d) { personas ? d.setEnabledPersonaIds(ids) : d.setEnabledFeatureIds(ids); });
            say(changed ? QStringLiteral("OK") : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("settings")) {
            const UserSettingsPtr doc = userSettings ? userSettings->settings() : nullptr;
            say(doc ? QString::fromStdString(doc->toJson().dump()) : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("post")) {
            OpenInEditorEvent event;
            event.filePath = arg;
            codingWorkspace.editorOpen().notify(event);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("openfile")) {
            codingWorkspace.openFileInEditor(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("openurl")) {
            codingWorkspace.openUrlInEditor(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("openwith")) {
            // "openwith EDITOR_TYPE_ID PATH": the file pinned in that editor type (Markdown and
            // HTML previews are not the default for their files).
            const auto descriptor = EditorCatalog::byId(arg.section(QLatin1Char(' '), 0, 0));
            const QString path = arg.section(QLatin1Char(' '), 1);
            if (descriptor) codingWorkspace.openTabs().openTab(EditorResolver::tabFor(*descriptor, QFileInfo(path).fileName(), path), true);
            say(descriptor ? QStringLiteral("OK") : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("tabs")) {
            const OpenTabsState &tabs = codingWorkspace.openTabs().state();
            QJsonArray list;
            for (const TabItem &t : tabs.tabs)
                list.append(QJsonObject{{"path", t.isFileBearing() ? t.filePath : t.url},
                                        {"kind", t.editorTypeId().value_or(QStringLiteral("web"))},
                                        {"preview", tabs.isPreview(t)}});
            say(QString::fromUtf8(QJsonDocument(QJsonObject{{"tabs", list}, {"active", tabs.activeIndex}})
                                      .toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("editor") || command == QStringLiteral("editorcall") ||
                   command == QStringLiteral("editorscript")) {
            // "editor": the file editor host's state with the shown document's text;
            // "editorcall OP JSON": one operation of the editor page, answered with its result;
            // "editorscript JS": the value of a script run in the editor's page.
            QQuickItem *view = findItem(window, QStringLiteral("fileEditorHost"));
            QPointer<CcFileEditorHost> host = view ? qobject_cast<CcFileEditorHost *>(view->property("host").value<QObject *>()) : nullptr;
            if (!host) {
                say(QStringLiteral("NONE"));
                return;
            }
            if (command == QStringLiteral("editorscript")) launchGuarded(nullptr, sayPageScript(host->controller(), arg));
            else launchGuarded(nullptr, sayEditorState(host, command, arg));
        } else if (command == QStringLiteral("pagescript")) {
            // "pagescript NAME JS": the value of a script in the page of the code editor with
            // that object name (the find results, the settings' preview).
            QQuickItem *editor = findItem(window, arg.section(QLatin1Char(' '), 0, 0));
            auto *c = editor ? qobject_cast<MonacoEditorController *>(editor->property("controller").value<QObject *>()) : nullptr;
            launchGuarded(nullptr, sayPageScript(c, arg.section(QLatin1Char(' '), 1)));
        } else if (command == QStringLiteral("fileicon")) {
            const QVariantMap icon = codingWorkspace.fileIcon(arg);
            say(QString::number(icon.value("glyph").toString().at(0).unicode(), 16).toUpper() + u' ' +
                icon.value("color").value<QColor>().name());
        } else if (command == QStringLiteral("chipicon")) {
            // The icon a chip draws, in the form of "fileicon", or NONE.
            QQuickItem *chip = findItem(window, arg);
            const QString glyph = chip ? chip->property("icon").toString() : QString();
            say(glyph.isEmpty() ? QStringLiteral("NONE")
                                : QString::number(glyph.at(0).unicode(), 16).toUpper() + u' ' +
                                      chip->property("iconColor").value<QColor>().name());
        } else if (command == QStringLiteral("show")) {
            shell.desktop()->showWindow();
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("menuhighlight")) {
            // The title of the menu bar that is drawn highlighted, or NONE.
            QString lit = QStringLiteral("NONE");
            if (QQuickItem *bar = findItem(window, QStringLiteral("appMenuBar"))) {
                for (int i = 0; i < bar->property("count").toInt(); ++i) {
                    QQuickItem *title = nullptr;
                    QMetaObject::invokeMethod(bar, "itemAt", Q_RETURN_ARG(QQuickItem *, title), Q_ARG(int, i));
                    if (title && title->property("highlighted").toBool()) lit = title->property("text").toString();
                }
            }
            say(lit);
        } else if (command == QStringLiteral("quit")) {
            // Ends the event loop, as the application's quit does once its clean-up has run.
            say(QStringLiteral("OK"));
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        } else {
            say(QStringLiteral("UNKNOWN"));
        }
    });

    QObject::connect(window, &QWindow::visibleChanged, [](bool v) { say(v ? QStringLiteral("EVENT shown") : QStringLiteral("EVENT hidden")); });
    QObject::connect(shell.desktop(), &DesktopShell::exitRequested, [] { say(QStringLiteral("EVENT exit")); });
    QTimer::singleShot(0, [window] {
        if (window->isExposed()) say(QStringLiteral("READY"));
        else QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
            static bool once = false;
            if (!once) say(QStringLiteral("READY"));
            once = true;
        });
    });
    // The first screen as the user waits for it: a frame drawn with the composer shown, and the
    // signed-in user's conversation list read (the sidebar and the file menu list it). Said once,
    // the moment both hold, so that a start is timed without asking the window while it starts.
    bool firstScreenSaid = false, composerDrawn = false;
    const auto sayFirstScreen = [&] {
        if (firstScreenSaid || !composerDrawn) return;
        SignedInScope *scope = authScope->scope();
        DurevudChatsNotifier *list = scope ? scope->chatList() : nullptr;
        if (!list || !list->value()) return;
        firstScreenSaid = true;
        say(QStringLiteral("EVENT firstscreen"));
    };
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (firstScreenSaid || composerDrawn) return;
        QQuickItem *root = window->contentItem();
        while (root && root->parentItem()) root = root->parentItem();
        composerDrawn = findShownNamed(root, QStringLiteral("composer")) != nullptr;
        sayFirstScreen();
    }, Qt::QueuedConnection);
    const auto followList = [&](SignedInScope *scope) {
        if (DurevudChatsNotifier *list = scope ? scope->chatList() : nullptr)
            QObject::connect(list, &DurevudChatsNotifier::listChanged, window, sayFirstScreen);
    };
    QObject::connect(authScope, &AuthScope::scopeChanged, window, followList);
    followList(authScope->scope());

    const int code = app.exec();
    composition.shutdown();
    return code;
}
