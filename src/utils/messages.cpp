/*
 * Derives the model's and the chat's view of a conversation from message kinds and compact
 * boundaries, and pulls the content of a tagged element out of text with regular expressions. Both
 * views build a new list and leave the given one as it is.
 */
#include "utils/messages.h"

#include "utils/ecma_regex.h"

namespace tl {

namespace {

// Puts a backslash before regex syntax characters so that a tag name matches literally: "a.b"
// becomes "a\.b" and does not match "axb".
QString escapeForPattern(const QString &text) {
    static const QString kSpecial = QStringLiteral(".*+?^${}()|[]\\/");
    QString out;
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        if (kSpecial.contains(c)) out += u'\\';
        out += c;
    }
    return out;
}

int countMatches(const EcmaRegex &re, const QString &text) {
    int n = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

}  // namespace

bool isCompactBoundary(const Message &message) {
    // Asked of every message of a conversation on each turn: kind() rather than a dynamic_cast.
    return message.kind() == MessageKind::system &&
           static_cast<const SystemMessage &>(message).subtype == SystemSubtype::compactBoundary;
}

// Searches from the end, so the latest boundary wins. For user, boundary, user it returns 2, which
// leaves the boundary itself out of the model's view; a boundary in last place gives the list's
// size and thus an empty view.
std::size_t compactCutoffIndex(const MessageList &messages) {
    for (std::size_t i = messages.size(); i > 0; --i)
        if (isCompactBoundary(*messages[i - 1])) return i;
    return 0;
}

MessageList filterLlmView(const MessageList &messages) {
    MessageList out;
    for (std::size_t i = compactCutoffIndex(messages); i < messages.size(); ++i) {
        const auto kind = messages[i]->kind();
        if (kind == MessageKind::system || kind == MessageKind::unknown) continue;
        out.push_back(messages[i]);
    }
    return out;
}

MessageList filterTranscriptView(const MessageList &messages) {
    MessageList out;
    for (const auto &m : messages) {
        // Unknown kinds stay in this view, unlike in filterLlmView.
        if (m->kind() == MessageKind::system && !isCompactBoundary(*m)) continue;
        out.push_back(m);
    }
    return out;
}

std::optional<QString> extractTag(const QString &html, const QString &tagName) {
    if (ecmaTrim(html).isEmpty() || ecmaTrim(tagName).isEmpty()) return std::nullopt;
    const QString name = escapeForPattern(tagName);
    EcmaRegexFlags flags;
    flags.ignoreCase = true;
    // After the name comes ">" or white space, so "task" does not match "<tasks>". The content is
    // matched lazily and ends at the first closing tag of that name.
    const EcmaRegex element(u'<' + name + QStringLiteral("(?:\\s+[^>]*)?>([\\s\\S]*?)</") + name + u'>', flags);
    const EcmaRegex opening(u'<' + name + QStringLiteral("(?:\\s+[^>]*?)?>"), flags);
    const EcmaRegex closing(QStringLiteral("</") + name + u'>', flags);

    qsizetype position = 0;
    auto it = element.globalMatch(html);
    while (it.hasNext()) {
        const auto match = it.next();
        const QString before = html.mid(position, match.capturedStart(0) - position);
        const QString content = match.captured(1);
        // Compares opening and closing tags in the text between the previous match and this one.
        // In "</b><b>x</b><b>y</b>" the stray closing tag rules out "x"; the text before the
        // second match is empty, so "y" is returned.
        if (countMatches(opening, before) == countMatches(closing, before) && !content.isEmpty()) return content;
        position = match.capturedEnd(0);
    }
    return std::nullopt;
}

std::shared_ptr<UserMessage> metaUserMessage(const QString &content) {
    auto message = std::make_shared<UserMessage>(content);
    message->isMeta = true;
    return message;
}

}  // namespace tl
