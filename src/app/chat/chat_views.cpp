/*
 * Turns chat data into values a QML view can show: markdown into styled HTML, error texts into
 * categories and messages, personas into an ordered menu list. Markdown goes through
 * markdownBlocks, which splits prose from code and sends the prose on to markdownHtml, where
 * images are replaced before the sheet is applied. The methods here keep no chat state; openLink
 * alone acts outward, by emitting a signal that a listener must carry out. Several methods just
 * forward to free functions that hold the real rules.
 */
#include "app/chat/chat_views.h"

#include "app/engine_contexts.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QUrl>

#include <vector>

#include "app/chat/cc_chat_error_body.h"
#include "app/chat/cc_chat_row_text.h"
#include "app/chat/cc_message_bubble.h"
#include "app/theme.h"
#include "chat_session/cc_chat_session_controller.h"

namespace tl {

// A current persona that is no longer offered comes first, so the list still shows what is in use;
// the offered ones follow in registered order. With general (always enabled), writer and coder
// registered, current "coder" and enabled ["writer"], the result is coder, general, writer. Had
// coder been enabled, it would stay in its registered place. An unregistered current id adds
// nothing and leaves no entry marked.
QVariantList offeredPersonas(const QVariantList &registered, const QString &currentId, const QStringList &enabledIds) {
    auto isOffered = [&](const QVariantMap &p) {
        return p.value(QStringLiteral("alwaysEnabled")).toBool() || enabledIds.contains(p.value(QStringLiteral("id")).toString());
    };
    QVariantList out;
    // Takes the map by value, so the "current" mark goes on a copy and the registered list stays
    // as it was.
    auto push = [&](QVariantMap p) {
        p[QStringLiteral("current")] = p.value(QStringLiteral("id")).toString() == currentId;
        out << p;
    };
    for (const QVariant &v : registered) {
        const QVariantMap p = v.toMap();
        if (p.value(QStringLiteral("id")).toString() != currentId) continue;
        // "general" never gets this extra place: it is listed only if it is offered. The offered
        // check also prevents a second entry from the loop below.
        if (currentId != QLatin1String("general") && !isOffered(p)) push(p);
        break;
    }
    for (const QVariant &v : registered) {
        const QVariantMap p = v.toMap();
        if (isOffered(p)) push(p);
    }
    return out;
}

namespace {

/// Markdown images become what they name, never a picture: the view would fetch an image's
/// address the moment the text is shown, so an answer (or a page it quoted) could make this
/// machine call any address, one on the local network included, and carry data out in it.
/// A web address stays a link the user may follow; any other shows its text only.
void markdownImagesAsLinks(QTextDocument &doc) {
    struct Image {
        int position;
        QTextImageFormat format;
    };
    // Collected first and replaced afterwards, because editing the document during the walk would
    // disturb the block and fragment iterators. Neighbouring images with the same format can share
    // one fragment, one character each, hence an entry per character.
    std::vector<Image> images;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat())
                for (int i = 0; i < it.fragment().length(); ++i)
                    images.push_back({it.fragment().position() + i, it.fragment().charFormat().toImageFormat()});
    // From the end: replacing one image moves the positions after it.
    for (auto image = images.rbegin(); image != images.rend(); ++image) {
        const QString source = image->format.name();
        const QString alt = image->format.property(QTextFormat::ImageAltText).toString().trimmed();
        const QUrl url(source, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        const bool web = url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
        // Starts empty rather than from the image's format, so the inserted text stops being an
        // image; a non-web source also gets no anchor.
        QTextCharFormat text;
        if (web) {
            text.setAnchor(true);
            text.setAnchorHref(url.toString());
        }
        // An image takes up exactly one character, so selecting from its position to the next
        // covers it and insertText overwrites it. An image with alt text "Cat" and source
        // "cat.png" becomes plain "Cat"; without alt text it becomes "cat.png".
        QTextCursor cursor(&doc);
        cursor.setPosition(image->position);
        cursor.setPosition(image->position + 1, QTextCursor::KeepAnchor);
        cursor.insertText(alt.isEmpty() ? source : alt, text);
    }
}

}  // namespace

ChatViews::ChatViews(QObject *parent) : QObject(parent) {}

ChatViews *ChatViews::create(QQmlEngine *engine, QJSEngine *) { return engineContextOrOwn<ChatViews>(engine); }


QString ChatViews::markdownHtml(const QString &markdown, const QString &sheetName) const {
    QTextDocument doc;
    // Markdown only: HTML a model writes into its answer is dropped, never rendered (no remote
    // images, no markup of its own).
    doc.setMarkdown(markdown, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub | QTextDocument::MarkdownNoHTML));
    // Must run before the sheet is applied: the replacement text brings its own character format
    // and would otherwise lack the sheet's styling.
    markdownImagesAsLinks(doc);
    static const AppTheme palette;
    AppMarkdown::named(sheetName).applyTo(doc, palette);
    return doc.toHtml();
}

QVariantList ChatViews::markdownBlocks(const QString &markdown, const QString &sheetName, bool linkPaths) const {
    static const AppTheme palette;
    const MarkdownSheet sheet = AppMarkdown::named(sheetName);
    QVariantList out;
    for (const MarkdownPiece &piece : splitMarkdownCodeBlocks(markdown)) {
        if (piece.kind == MarkdownPiece::Kind::prose) {
            // Paths become links in the prose only: inside code a link would show as its syntax.
            out << QVariantMap{{QStringLiteral("kind"), QStringLiteral("prose")},
                               {QStringLiteral("html"), markdownHtml(linkPaths ? linkifyFilePaths(piece.text) : piece.text, sheetName)}};
            continue;
        }
        // Set as plain text, so markdown or HTML characters in the code show literally. The
        // untouched source travels beside the HTML under "code".
        QTextDocument doc;
        doc.setPlainText(piece.text);
        sheet.applyToCode(doc, palette);
        out << QVariantMap{{QStringLiteral("kind"), QStringLiteral("code")},
                           {QStringLiteral("html"), doc.toHtml()},
                           {QStringLiteral("code"), piece.text},
                           {QStringLiteral("language"), piece.language}};
    }
    return out;
}

// Returns whether the link led to a request, not whether anything opened. A file link without a
// line or column sends -1 for it.
bool ChatViews::openLink(const QString &href) {
    const MarkdownLinkAction action = markdownLinkAction(href);
    switch (action.kind) {
    case MarkdownLinkAction::Kind::openUrl: Q_EMIT openUrlRequested(action.url); return true;
    case MarkdownLinkAction::Kind::openFile:
        Q_EMIT openFileRequested(action.path, action.line.value_or(-1), action.column.value_or(-1));
        return true;
    case MarkdownLinkAction::Kind::none: return false;
    }
    return false;
}

QString ChatViews::localCommandText(const QString &content) const { return localCommandMarkdownText(content); }

QString ChatViews::errorCategory(const QString &errorText) const { return chatErrorCategoryName(classifyChatError(errorText)); }
QString ChatViews::errorMessage(const QString &errorText) const { return chatErrorMessage(errorText); }
QString ChatViews::errorRawText(const QString &errorText) const { return chatErrorRawText(errorText); }
QString ChatViews::networkExplanation() const { return chatErrorNetworkExplanation(); }

QString ChatViews::humanizeSmallFastError(const QString &errorText) const {
    // The prefix is 11 characters long, so "Bad state: timeout" becomes "timeout"; it is cut only
    // at the very start.
    return errorText.startsWith(QLatin1String("Bad state: ")) ? errorText.mid(11) : errorText;
}

bool ChatViews::isCreditsError(const QString &errorText, const QVariant &balance) const {
    // An unknown balance must be ruled out first: a null converts to 0 and would pass as used up.
    // With a 402 error, 0.5 gives true and 1 gives false.
    if (!balance.isValid() || balance.isNull()) return false;
    return errorText.contains(QLatin1String("HTTP 402")) && balance.toDouble() < 1;
}

bool ChatViews::isNoModelError(const QString &errorText) const {
    // Compares the whole text, so the controller's message with anything added around it does not
    // match.
    return errorText == QLatin1String(DurevudChatSessionController::kNoModelText);
}

QVariantList ChatViews::offeredPersonas(const QVariantList &registered, const QString &currentId,
                                        const QStringList &enabledIds) const {
    // The tl:: qualifier is needed: the bare name would find this method and call itself without
    // end. The same holds for the forwarding calls below.
    return tl::offeredPersonas(registered, currentId, enabledIds);
}

QString ChatViews::formatMergedTimestamp(const QDateTime &time) const { return tl::formatMergedTimestamp(time); }

bool ChatViews::shouldShowMergedTimestamp(const QDateTime &current, const QVariant &previous) const {
    // QML passes null when there is no earlier message; it becomes nullopt, since converting it
    // would yield an invalid time instead of none.
    if (!previous.isValid() || previous.isNull()) return tl::shouldShowMergedTimestamp(current, std::nullopt);
    return tl::shouldShowMergedTimestamp(current, previous.toDateTime());
}

double ChatViews::bubbleMaxWidth(double windowWidth) const { return tl::bubbleMaxWidth(windowWidth); }

}  // namespace tl
