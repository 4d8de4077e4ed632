/*
 * Computes the small decisions of the composer's docks: which emoji to offer, how tall a dock is,
 * which locale dictation uses, where dictated words land and how a voice clip is timed and named.
 * The functions keep no state besides two constant tables built on first use. Dictation takes a
 * snapshot of the text and selection first, then writes words against it.
 */
#include "app/composer_docks/composer_dock_logic.h"

#include <algorithm>

namespace tl {

const QStringList &defaultEmojiSet() {
    static const QStringList set = [] {
        const QString all = QStringLiteral(
            "😀 😁 😂 🤣 😃 😄 😅 😆 😉 😊 😋 😎 😍 😘 🥰 😗 😙 😚 🙂 🤗 🤩 🤔 🤨 😐 😑 😶 🙄 😏 😣 😥 😮 🤐 😯 😪 😫 🥱 "
            "😴 😌 😛 😜 😝 🤤 😒 😓 😔 😕 🙃 🫠 🫡 🫢 🫣 🤭 🤫 🤥 "
            "\U0001F636\u200D\U0001F32B\uFE0F \U0001F62E\u200D\U0001F4A8 😵 \U0001F635\u200D\U0001F4AB "
            "🤯 🤠 🥳 🥺 😳 🥹 😠 😡 🤬 😷 🤒 🤕 🤢 🤮 🤧 🥶 🥵 😇 🤓 🧐 😈 👿");
        // Only spaces separate entries, so sequences joined by U+200D stay whole.
        return all.split(u' ', Qt::SkipEmptyParts);
    }();
    return set;
}

// Two recents are followed by the first five defaults not among them; a longer list is cut to
// seven.
QStringList recentTopSeven(const QStringList &recent) {
    QStringList out = recent;
    for (const QString &e : defaultEmojiSet()) {
        if (out.size() >= 7) break;
        if (!recent.contains(e)) out << e;
    }
    return out.mid(0, 7);
}

QStringList pushRecentEmoji(QStringList recent, const QString &emoji) {
    // Removing it first moves a repeated emoji to the front instead of listing it twice.
    recent.removeAll(emoji);
    recent.prepend(emoji);
    return recent.mid(0, 24);
}

// A height of 800 gives 256.
double composerDockHeight(double windowHeight) { return std::clamp(0.32 * windowHeight, 220.0, 300.0); }

QString dictationLocaleId(const QString &aiLanguage, const QString &displayLocale) {
    static const QList<QPair<QString, QString>> table{
        {QStringLiteral("中文"), QStringLiteral("zh-CN")},     {QStringLiteral("English"), QStringLiteral("en-US")},
        {QStringLiteral("日本語"), QStringLiteral("ja-JP")},   {QStringLiteral("한국어"), QStringLiteral("ko-KR")},
        {QStringLiteral("Français"), QStringLiteral("fr-FR")}, {QStringLiteral("Deutsch"), QStringLiteral("de-DE")},
        {QStringLiteral("Español"), QStringLiteral("es-ES")},
    };
    for (const auto &[setting, locale] : table)
        if (setting == aiLanguage) return locale;
    return displayLocale;
}

DictationSnapshot DictationSnapshot::take(const QString &text, int selectionStart, int selectionEnd) {
    const int n = int(text.size());
    // Without a valid selection, words go at the end.
    if (selectionStart < 0 || selectionEnd < 0) return {text, n, n};
    const int start = std::clamp(selectionStart, 0, n);
    // A reversed selection collapses to its start.
    const int end = std::clamp(selectionEnd, start, n);
    return {text, start, end};
}

// The snapshot stays unchanged, so a later call replaces earlier words. "ab cd" with 3 to 5
// selected and "xyz" gives "ab xyz", caret 6.
DictationWrite writeDictationText(const DictationSnapshot &snapshot, const QString &words) {
    const int n = int(snapshot.text.size());
    const int start = std::clamp(snapshot.start, 0, n);
    const int end = std::clamp(snapshot.end, start, n);
    return {snapshot.text.left(start) + words + snapshot.text.mid(end), start + int(words.size())};
}

int voiceClipDurationSeconds(qint64 startMs, qint64 stopMs, bool hasStart) {
    if (!hasStart) return 1;
    // Whole seconds, rounded down: 2999 ms gives 2.
    const qint64 seconds = (stopMs - startMs) / 1000;
    return int(std::clamp<qint64>(seconds, 1, 600));
}

QString voiceClipPath(const QString &tempDir, qint64 microsecondsSinceEpoch) {
    return tempDir + QStringLiteral("/chat_voice_") + QString::number(microsecondsSinceEpoch) + QStringLiteral(".m4a");
}

}  // namespace tl
