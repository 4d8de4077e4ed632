/*
 * Checks an edit request and applies it to a file, matching the old text loosely but changing the
 * file only through an exact slice of its own content. The validating functions return a failure
 * with a code, while the applying ones throw FileToolRefusal. applyFileEdit checks existence,
 * ledger entry and staleness again at the moment of the edit, then passes the new content through
 * the gate before writing it. Matching yields the file's own form of the old text, and that form
 * decides the quotes and line breaks of the replacement. The outcome carries the new ledger record
 * and the patch, from which editResultMap builds the result.
 */
#include "tools/file_tool_common.h"
#include "tools/file_edit_tool_core.h"

#include <QFileInfo>

#include <vector>

#include "types/file_edit_diff.h"
#include "utils/structured_patch.h"

namespace tl {

namespace {

constexpr char16_t kLeftSingle = 0x2018;
constexpr char16_t kRightSingle = 0x2019;
constexpr char16_t kLeftDouble = 0x201C;
constexpr char16_t kRightDouble = 0x201D;

// Quote- and line-break-tolerant matching; every operation works on UTF-16 code units.
QString _normalizeQuotes(const QString &s) {
    // One code unit replaces one code unit, so length and indexes stay the same. _findActualString
    // relies on this when it applies an index from normalized text to the original.
    QString out = s;
    for (QChar &c : out) {
        if (c == QChar(kLeftSingle) || c == QChar(kRightSingle)) c = QLatin1Char('\'');
        else if (c == QChar(kLeftDouble) || c == QChar(kRightDouble)) c = QLatin1Char('"');
    }
    return out;
}

/// A text with every "\r\n" folded to "\n", and for each of its units (and its end) the index
/// in the original text, so that a match in the folded text maps back to the original.
struct FoldedLineEndings {
    QString text;
    std::vector<qsizetype> origin;
};

// For "a\r\nb" the result is the text "a\nb" with origin {0, 1, 3, 4}: one entry per folded unit,
// plus the end. A "\r" with no "\n" after it is kept as an ordinary character.
FoldedLineEndings foldLineEndings(const QString &s) {
    FoldedLineEndings folded;
    folded.text.reserve(s.size());
    folded.origin.reserve(std::size_t(s.size()) + 1);
    for (qsizetype i = 0; i < s.size(); ++i) {
        // The index is stored before the "\r" is skipped, so a folded "\n" points at the start of
        // its pair and a match beginning there takes in the whole "\r\n".
        folded.origin.push_back(i);
        if (s.at(i) == u'\r' && i + 1 < s.size() && s.at(i + 1) == u'\n') ++i;
        folded.text += s.at(i);
    }
    // Without this end entry, a match reaching the end of the text would look up an origin that
    // does not exist.
    folded.origin.push_back(s.size());
    return folded;
}

/// The line break of a text: that of its first line break, "\n" when it has none.
QString lineBreakOf(const QString &text) {
    const qsizetype at = text.indexOf(u'\n');
    // Only the first break is examined, so a file with mixed breaks counts as having the style it
    // starts with. The test at > 0 keeps at - 1 in range when the text begins with "\n".
    return at > 0 && text.at(at - 1) == u'\r' ? QStringLiteral("\r\n") : QStringLiteral("\n");
}

/// `text` with every line break, "\r\n" or a lone "\n", written as `lineBreak`.
QString withLineBreaks(const QString &text, const QString &lineBreak) {
    // Folding comes first so that an existing "\r\n" does not turn into "\r\r\n" when each "\n" is
    // then replaced.
    QString out = foldLineEndings(text).text;
    if (lineBreak != QLatin1String("\n")) out.replace(u'\n', lineBreak);
    return out;
}

// Tries the strictest match first, then tolerates quotes, then quotes and line breaks together.
// The result is always text that occurs literally in content, so the caller can count and replace
// it with plain searches.
std::optional<QString> _findActualString(const QString &content, const QString &search) {
    if (content.contains(search)) return search;
    const qsizetype index = _normalizeQuotes(content).indexOf(_normalizeQuotes(search));
    // Cutting by search.size() is right here because normalizing left both lengths unchanged; the
    // slice brings back the file's own quotes.
    if (index >= 0) return content.mid(index, search.size());
    // Read shows lines without their "\r": a "\n" in the search also stands for the file's "\r\n"
    // (and the reverse).
    const FoldedLineEndings folded = foldLineEndings(_normalizeQuotes(content));
    const QString needle = foldLineEndings(_normalizeQuotes(search)).text;
    const qsizetype at = needle.isEmpty() ? -1 : folded.text.indexOf(needle);
    if (at < 0) return std::nullopt;
    const qsizetype begin = folded.origin[std::size_t(at)];
    // The length comes from two origins, since the original may be longer than the needle. With
    // content "a\r\nb" and search "a\nb", the match runs from origin 0 to origin 4, so four units
    // are returned for a needle of three.
    return content.mid(begin, folded.origin[std::size_t(at + needle.size())] - begin);
}

/// `newString` with the line breaks of the file where it goes in: those of the matched text
/// when it spans lines, else the file's first; as sent when the file has no line break.
QString _matchLineEndings(const QString &newString, const QString &actual, const QString &content) {
    if (!content.contains(u'\n')) return newString;
    // A matched text without a break says nothing about style, so the file's first break decides.
    // Replacing one word in a "\r\n" file with two lines therefore inserts "\r\n" between them.
    return withLineBreaks(newString, lineBreakOf(actual.contains(u'\n') ? actual : content));
}

}  // namespace

// Counts matches that do not overlap: "aa" occurs once in "aaa". The replacement loop of
// applyEditToContent advances the same way, so the count agrees with what it would replace. An
// empty sub is answered first, because the search would otherwise never advance.
qsizetype countOccurrences(const QString &content, const QString &sub) {
    if (sub.isEmpty()) return 0;
    qsizetype count = 0;
    for (qsizetype at = content.indexOf(sub); at >= 0; at = content.indexOf(sub, at + sub.size())) ++count;
    return count;
}

namespace {

// A quote counts as opening at the start of the text or right after white space, an opening
// bracket or a long dash; what follows it is not looked at.
bool _isOpeningContext(const QString &chars, qsizetype i) {
    if (i == 0) return true;
    const QChar before = chars.at(i - 1);
    static const QString kOpeners = QStringLiteral(" \t\n\r([{\u2014\u2013");
    return kOpeners.contains(before);
}

QString _applyCurlyDoubleQuotes(const QString &s) {
    QString out = s;
    for (qsizetype i = 0; i < s.size(); ++i) {
        // In say "hi" the first quote follows a space and becomes the left form, while the second
        // follows a letter and becomes the right form.
        if (s.at(i) == QLatin1Char('"')) out[i] = QChar(_isOpeningContext(s, i) ? kLeftDouble : kRightDouble);
    }
    return out;
}

QString _applyCurlySingleQuotes(const QString &s) {
    QString out = s;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i) != QLatin1Char('\'')) continue;
        const bool betweenLetters = i > 0 && i + 1 < s.size() && s.at(i - 1).isLetter() && s.at(i + 1).isLetter();
        // The apostrophe in don't stands between two letters and takes the right form, the usual
        // typographic apostrophe.
        if (betweenLetters) out[i] = QChar(kRightSingle);
        else out[i] = QChar(_isOpeningContext(s, i) ? kLeftSingle : kRightSingle);
    }
    return out;
}

// When the match needed no tolerance the new text is left as sent. Otherwise straight quotes in it
// become curly, but only for the kind, single or double, that is curly in the matched text.
QString _preserveQuoteStyle(const QString &oldString, const QString &actual, const QString &newString) {
    if (oldString == actual) return newString;
    const bool doubleStyle = actual.contains(QChar(kLeftDouble)) || actual.contains(QChar(kRightDouble));
    const bool singleStyle = actual.contains(QChar(kLeftSingle)) || actual.contains(QChar(kRightSingle));
    QString result = newString;
    if (doubleStyle) result = _applyCurlyDoubleQuotes(result);
    if (singleStyle) result = _applyCurlySingleQuotes(result);
    return result;
}

}  // namespace

// Both conditions must hold. With equal times the entry is still current, and with a newer file
// the content has the last word.
bool isStaleForEdit(const RecordedRead &recorded, qint64 modifiedMs, const QString &currentContent) {
    return recorded.timestamp < modifiedMs && currentContent != recorded.content;
}

// The first failing check decides the code returned, so the order matters to callers. An empty
// old_string passes, since it asks for a creation; only an absent one is refused here.
std::optional<FileToolCheckFailure> validateEditArguments(const Json &input, const SecretScanner &scanner) {
    const auto filePath = jsonOptString(input, "file_path");
    if (!filePath || filePath->isEmpty()) return FileToolCheckFailure{QStringLiteral("file_path is required"), 100};
    const auto oldString = jsonOptString(input, "old_string");
    if (!oldString) return FileToolCheckFailure{QStringLiteral("old_string is required"), 101};
    const auto newString = jsonOptString(input, "new_string");
    if (!newString) return FileToolCheckFailure{QStringLiteral("new_string is required"), 102};
    if (*oldString == *newString) {
        return FileToolCheckFailure{
            QStringLiteral("No changes to make: old_string and new_string are exactly the same."), 1};
    }
    if (filePath->toLower().endsWith(QLatin1String(".ipynb"))) {
        return FileToolCheckFailure{
            QStringLiteral("File is a Jupyter Notebook. Edit it via your IDE — Edit does not support .ipynb structure."),
            5};
    }
    // An empty std::function would throw when called, hence the test. Only the new text is
    // scanned, and the message names the labels found rather than quoting the text.
    if (scanner) {
        const QStringList labels = scanner(*newString);
        if (!labels.isEmpty()) {
            return FileToolCheckFailure{QStringLiteral("new_string appears to contain secret credentials (detected: ") +
                                            labels.join(QStringLiteral(", ")) +
                                            QStringLiteral("). Redact the values before writing."),
                                        0};
        }
    }
    return std::nullopt;
}

std::optional<FileToolCheckFailure> checkEditTarget(const QString &absolutePath, bool oldStringEmpty,
                                                    const std::optional<RecordedRead> &recorded) {
    const bool exists = isRegularFile(absolutePath);
    if (exists && !oldStringEmpty) {
        if (!recorded) return FileToolCheckFailure{fileNotReadYetMessage(), 6};
        const auto modified = fileModifiedMs(absolutePath);
        // The time test of isStaleForEdit is repeated here because its content argument is
        // evaluated before the call; without it the file would be read even when its time already
        // shows the entry is current.
        if (modified && recorded->timestamp < *modified &&
            isStaleForEdit(*recorded, *modified, readUtf8File(absolutePath))) {
            return FileToolCheckFailure{
                QStringLiteral("File has been modified since read, either by the user or by a linter. Read it again "
                               "with Cat to get the latest state before editing."),
                7};
        }
    }
    // A file holding only white space may still be filled by a creation, for example one
    // containing just "\n".
    if (exists && oldStringEmpty && !readUtf8File(absolutePath).trimmed().isEmpty()) {
        return FileToolCheckFailure{QStringLiteral("Cannot create new file - file already exists."), 3};
    }
    if (!exists && !oldStringEmpty) return FileToolCheckFailure{QStringLiteral("File does not exist."), 2};
    return std::nullopt;
}

EditApplication applyEditToContent(const QString &content, const QString &oldString, const QString &newString,
                                   bool replaceAll) {
    const auto actual = _findActualString(content, oldString);
    if (!actual) {
        throw FileToolRefusal(QStringLiteral("String to replace not found in file.\nString: ") + oldString);
    }
    // Matches are counted in the form found in the file, not the form sent, because the loop below
    // replaces that form.
    const qsizetype count = countOccurrences(content, *actual);
    if (count >= 2 && !replaceAll) {
        throw FileToolRefusal(
            QStringLiteral("Found ") + QString::number(count) +
            QStringLiteral(" matches of the string to replace, but replace_all is false. To replace all occurrences, "
                           "set replace_all to true. To replace only one occurrence, please provide more context to "
                           "uniquely identify the instance.\nString: ") +
            oldString);
    }
    // Quote style judged on the text itself, line breaks apart; the replacement then takes the
    // line breaks the file has where it is inserted.
    const QString replacement = _matchLineEndings(
        _preserveQuoteStyle(foldLineEndings(oldString).text, foldLineEndings(*actual).text, newString), *actual, content);
    QString updated;
    qsizetype from = 0;
    // The search runs over the original content, never over the text being built, so a replacement
    // containing the old text is not replaced again. Replacing "a" by "aa" throughout "a a" gives
    // "aa aa". After an early break, from stands behind the first match and the tail is copied
    // unchanged.
    for (qsizetype at = content.indexOf(*actual); at >= 0; at = content.indexOf(*actual, from)) {
        updated += QStringView(content).mid(from, at - from);
        updated += replacement;  // inserted literally
        from = at + actual->size();
        if (!replaceAll) break;
    }
    updated += QStringView(content).mid(from);
    // This can happen even when old and new text differ: if the file has “a”, the old text is "a"
    // and the new text is “a”, the match is tolerant and the replacement equals what is there.
    if (updated == content) {
        throw FileToolRefusal(QStringLiteral("Original and edited file match exactly. Failed to apply edit."));
    }
    return {*actual, updated};
}

// Three cases follow: replacing in an existing file, filling a blank one, and creating a new one.
// Staleness is judged on the very content that is then edited, so a change made since
// checkEditTarget ran is noticed.
FileEditOutcome applyFileEdit(const EditRequest &request, const std::optional<RecordedRead> &recorded,
                              const WriteContentGate &contentGate) {
    const QString &path = request.absolutePath;
    const bool exists = isRegularFile(path);
    FileEditOutcome outcome;
    if (exists) {
        const qint64 size = QFileInfo(path).size();
        // The comparison is strict, so a file of exactly the cap is accepted.
        if (size > kEditMaxFileBytes) {
            throw FileToolRefusal(QStringLiteral("file too large to edit (") + QString::number(size) +
                                  QStringLiteral(" bytes; cap 1024MiB). Open it externally and split before retrying."));
        }
    }
    // Must run before writeAndRecord: a refusal thrown here leaves the file as it was. The old
    // content is none only for a creation; a blank file passes its actual text.
    const auto gate = [&](const std::optional<QString> &before, const QString &after) {
        if (!contentGate) return;
        if (const auto reason = contentGate(path, before, after)) {
            throw FileToolRefusal(QStringLiteral("write rejected — ") + *reason);
        }
    };
    const auto writeAndRecord = [&](const QString &text) {
        writeUtf8FileAtomic(path, text);
        outcome.updatedContent = text;
        // The time is taken after the write, so the tool's own change does not make the new record
        // look older than the file.
        outcome.record = LedgerRecord{text, fileModifiedMsOrNow(path), std::nullopt, std::nullopt};
    };

    if (exists && !request.oldString.isEmpty()) {
        const QString content = readUtf8File(path);
        if (!recorded) throw FileToolRefusal(fileNotReadYetMessage());
        const auto modified = fileModifiedMs(path);
        if (modified && isStaleForEdit(*recorded, *modified, content)) {
            throw FileToolRefusal(QStringLiteral("File has been modified since read, either by the user or by a "
                                                 "linter. Read it again before attempting to write it."));
        }
        const EditApplication edit =
            applyEditToContent(content, request.oldString, request.newString, request.replaceAll);
        gate(content, edit.updatedContent);
        writeAndRecord(edit.updatedContent);
        outcome.actualOldString = edit.actualOldString;
        outcome.originalFile = content;
        outcome.structuredPatch = buildStructuredPatch(content, edit.updatedContent);
        std::tie(outcome.linesAdded, outcome.linesRemoved) = countPatchChanges(outcome.structuredPatch);
        return outcome;
    }
    if (exists) {
        const QString content = readUtf8File(path);
        if (!content.trimmed().isEmpty()) {
            throw FileToolRefusal(QStringLiteral("Cannot create new file - file already exists."));
        }
        // No ledger entry is asked for in this case, because only white space is replaced.
        // linesRemoved stays 0 even if the file held blank lines.
        gate(content, request.newString);
        writeAndRecord(request.newString);
        outcome.originalFile = content;
        outcome.structuredPatch = buildStructuredPatch(content, request.newString);
        outcome.linesAdded = countLineBreakPieces(request.newString);
        return outcome;
    }
    if (!request.oldString.isEmpty()) {
        throw FileToolRefusal(QStringLiteral("File does not exist: ") + request.displayPath);
    }
    gate(std::nullopt, request.newString);
    writeAndRecord(request.newString);  // creates the missing folders
    outcome.createdFile = true;
    outcome.linesAdded = countLineBreakPieces(request.newString);
    return outcome;
}

// oldString is reported in the file's form but newString as it was sent, before quotes and line
// breaks were adapted. A creation reports originalFile as null, and gitDiff is left out when there
// is none.
Json editResultMap(const FileEditOutcome &outcome, const EditRequest &request, const std::optional<Json> &gitDiff) {
    Json map = Json::object();
    map["filePath"] = request.displayPath;
    map["oldString"] = outcome.actualOldString;
    map["newString"] = request.newString;
    map["originalFile"] = outcome.originalFile ? Json(*outcome.originalFile) : Json(nullptr);
    map["structuredPatch"] = outcome.structuredPatch;
    if (gitDiff) map["gitDiff"] = *gitDiff;
    map["replaceAll"] = request.replaceAll;
    // The sentence about all occurrences follows the replace_all flag, not a count, so it also
    // appears when there was just one match.
    const bool allReplaced = request.replaceAll && !request.oldString.isEmpty() && !outcome.createdFile &&
                             !outcome.actualOldString.isEmpty();
    map["output"] = QStringLiteral("The file ") + request.displayPath +
                    (allReplaced ? QStringLiteral(" has been updated. All occurrences were successfully replaced.")
                                 : QStringLiteral(" has been updated successfully."));
    return map;
}

}  // namespace tl
