#pragma once
// The assistant's prose: file paths in it become open-file links, and a tapped link is turned
// into one of the two things the application opens from the transcript (a web page or a file
// in the coding workspace). Nothing else a model writes is ever opened.
#include <QString>

#include <optional>
#include <vector>

namespace tl {

/// Every file path (absolute, drive-letter or "./"/"../" relative, with a known extension and an
/// optional ":line[:col]") replaced by a Markdown link to "tl:///open_file?path=…&line=…&col=…";
/// the line and column leave the visible text.
QString linkifyFilePaths(const QString &text);

struct MarkdownLinkAction {
    enum class Kind { none, openUrl, openFile };
    Kind kind = Kind::none;
    QString url;                // openUrl
    QString path;               // openFile
    std::optional<int> line;    // openFile
    std::optional<int> column;  // openFile
};
/// What a tap on a link does: "http"/"https" open the page, "tl:///open_file" with a "path"
/// opens the file (line and column when they are numbers); anything else does nothing.
MarkdownLinkAction markdownLinkAction(const QString &href);

/// The text of a local command's output card: the stdout element's text, or the persisted
/// output inside it; "" when the content is not such output.
QString localCommandMarkdownText(const QString &content);

/// One piece of a Markdown text as the transcript draws it: prose (Markdown, drawn as rich text)
/// or a fenced code block (drawn in a frame of its own, with its language and a copy button).
struct MarkdownPiece {
    enum class Kind { prose, code };
    Kind kind = Kind::prose;
    QString text;      // prose: its Markdown; code: the code, without its fences
    QString language;  // code: the first word after the opening fence, "" when none
    bool operator==(const MarkdownPiece &) const = default;
};
/// The text cut at its fenced code blocks (``` or ~~~, at least three, closed by a run of the same
/// character at least as long). A fence indented inside a list item counts too; its indent is
/// taken off the code's lines. A block still open at the end (an answer still streaming) runs to
/// the end. Blank lines around the prose are dropped, and prose that is only blank goes.
std::vector<MarkdownPiece> splitMarkdownCodeBlocks(const QString &markdown);

}  // namespace tl
