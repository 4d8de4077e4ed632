#pragma once
// The small rules of the composer's docks and voice input that do not need a view: the emoji
// lists, the dock height, the dictation locale and the text a dictation writes, the length of
// a voice clip and where it is recorded.
#include <QString>
#include <QStringList>

namespace tl {

/// The 80 emoji of the emoji panel, in order.
const QStringList &defaultEmojiSet();
/// The recent emoji followed by the defaults not among them; the first seven.
QStringList recentTopSeven(const QStringList &recent);
/// `emoji` moved (or added) to the front, at most 24 kept.
QStringList pushRecentEmoji(QStringList recent, const QString &emoji);
/// 0.32 of the window's height, kept within 220 to 300.
double composerDockHeight(double windowHeight);

/// The recogniser's locale for the AI language setting ("中文" → "zh-CN" …); other values give
/// `displayLocale`.
QString dictationLocaleId(const QString &aiLanguage, const QString &displayLocale);

/// The input as a dictation began: its text and the selection it replaces.
struct DictationSnapshot {
    QString text;
    int start = 0;
    int end = 0;
    /// Clamps the selection to the text; a negative end counts as the end of the text.
    static DictationSnapshot take(const QString &text, int selectionStart, int selectionEnd);
};
struct DictationWrite {
    QString text;
    int caret = 0;
};
/// The snapshot's text with its range replaced by `words`, caret after them. Each result starts
/// again from the snapshot, so interim results replace one another.
DictationWrite writeDictationText(const DictationSnapshot &snapshot, const QString &words);

/// Whole seconds between start and stop, within 1 to 600 (1 without a start).
int voiceClipDurationSeconds(qint64 startMs, qint64 stopMs, bool hasStart = true);
/// `<tempDir>/chat_voice_<microseconds>.m4a`.
QString voiceClipPath(const QString &tempDir, qint64 microsecondsSinceEpoch);

}  // namespace tl
