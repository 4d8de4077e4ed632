/*
 * Converts HTML to Markdown by parsing it with libxml2 and walking the resulting tree. The
 * conversion starts at the most specific content element it finds, and the walker appends Markdown
 * for each node to a string passed down through the recursion. Block elements put blank lines
 * around themselves without looking at their neighbours, and a last pass trims the surplus.
 */
#include "utils/html_to_markdown.h"

#include "utils/text.h"

#include <QList>
#include <QStringList>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <memory>

namespace tl {
namespace {

using XmlDocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// Lower-cased, so the comparisons in this code can use lower-case names; a node without a name
// gives an empty string.
QString htmlMdName(const xmlNode *node) {
    return node->name ? QString::fromUtf8(reinterpret_cast<const char *>(node->name)).toLower() : QString();
}

QString htmlMdAttr(const xmlNode *node, const char *name) {
    // libxml2 returns an allocated copy, which has to be released with xmlFree once converted. A
    // missing attribute and an empty one both come out as an empty string.
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    if (!value) return QString();
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return text;
}

// Joins the text of all descendants with its whitespace untouched and without Markdown for inner
// elements. The buffer is the caller's to free, as above.
QString htmlMdTextContent(const xmlNode *node) {
    xmlChar *value = xmlNodeGetContent(node);
    if (!value) return QString();
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return text;
}

// Folds each run of whitespace, line breaks included, into one space. A run at either end also
// leaves one space, which keeps words apart from a neighbouring inline element: "see " before a
// link stays "see ".
QString htmlMdNormaliseWhitespace(const QString &text) {
    QString out;
    out.reserve(text.size());
    bool inSpace = false;
    for (const QChar c : text) {
        if (isEcmaWhitespace(c)) {
            if (!inSpace) out += u' ';
            inSpace = true;
        } else {
            out += c;
            inSpace = false;
        }
    }
    return out;
}

QString htmlMdCollapseBlanks(const QString &text) {
    QString out;
    out.reserve(text.size());
    int run = 0;
    for (const QChar c : text) {
        if (c == u'\n') {
            // Lets at most two line breaks through in a row, which is one blank line: four become
            // two. Any other character, a space included, restarts the count.
            if (++run > 2) continue;
        } else {
            run = 0;
        }
        out += c;
    }
    return out;
}

// Searches depth first in document order: the node, its subtree, then its following siblings. A
// null node, such as the children of an empty element, ends the recursion.
const xmlNode *htmlMdFindFirst(const xmlNode *node, const char *name) {
    for (const xmlNode *n = node; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && htmlMdName(n) == QLatin1String(name)) return n;
        if (const xmlNode *found = htmlMdFindFirst(n->children, name)) return found;
    }
    return nullptr;
}

// Holds no state of its own; output goes to the string the caller passes. That lets quotes and
// list items render their children into a separate string and rework it before adding it.
class HtmlMdWalker {
public:
    void walk(const xmlNode *node, QString &out);
    void walkChildren(const xmlNode *element, QString &out) {
        for (const xmlNode *child = element->children; child; child = child->next) walk(child, out);
    }

private:
    void emitHeading(const xmlNode *element, QString &out, int marks);
    void emitList(const xmlNode *element, QString &out, bool ordered);
    void emitTable(const xmlNode *element, QString &out);
    void collectRows(const xmlNode *node, QList<const xmlNode *> &rows);
};

void HtmlMdWalker::walk(const xmlNode *node, QString &out) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
        out += htmlMdNormaliseWhitespace(QString::fromUtf8(reinterpret_cast<const char *>(node->content)));
        return;
    }
    // Comments and other node types produce nothing.
    if (node->type != XML_ELEMENT_NODE) return;
    const QString name = htmlMdName(node);
    static const QStringList skipped{"script", "style", "noscript", "svg", "template", "iframe"};
    static const QStringList blocks{"p",      "div",  "section", "article", "main",   "header",  "footer", "aside", "nav",
                                    "thead",  "tbody", "tr",     "figure",  "figcaption", "details", "summary", "form"};
    // Dropped with everything inside them, unlike unknown elements, whose children are still
    // walked.
    if (skipped.contains(name)) return;
    if (name == u"br") {
        out += u'\n';
    } else if (name == u"hr") {
        out += QStringLiteral("\n\n---\n\n");
    } else if (name.size() == 2 && name.at(0) == u'h' && name.at(1) >= u'1' && name.at(1) <= u'6') {
        // The digit in the name becomes the number of marks: h3 gives 3, so the line starts with
        // "### ".
        emitHeading(node, out, name.at(1).digitValue());
    } else if (name == u"strong" || name == u"b") {
        out += QStringLiteral("**");
        walkChildren(node, out);
        out += QStringLiteral("**");
    } else if (name == u"em" || name == u"i") {
        out += u'*';
        walkChildren(node, out);
        out += u'*';
    } else if (name == u"code") {
        const bool inPre = node->parent && node->parent->type == XML_ELEMENT_NODE && htmlMdName(node->parent) == u"pre";
        if (!inPre) out += u'`';
        walkChildren(node, out);
        if (!inPre) out += u'`';
    } else if (name == u"pre") {
        // Takes the raw text instead of walking the children, because the walk would fold the line
        // breaks and indentation of the block into single spaces.
        out += QStringLiteral("\n\n```\n") + htmlMdTextContent(node) + QStringLiteral("\n```\n\n");
    } else if (name == u"a") {
        const QString href = htmlMdAttr(node, "href");
        // An anchor without a target keeps its content as plain inline output.
        if (href.isEmpty()) {
            walkChildren(node, out);
        } else {
            out += u'[';
            walkChildren(node, out);
            out += QStringLiteral("](") + href + u')';
        }
    } else if (name == u"img") {
        const QString src = htmlMdAttr(node, "src");
        // An image without a source is left out, its alternative text included.
        if (!src.isEmpty()) out += QStringLiteral("![") + htmlMdAttr(node, "alt") + QStringLiteral("](") + src + u')';
    } else if (name == u"ul" || name == u"ol") {
        emitList(node, out, name == u"ol");
    } else if (name == u"blockquote") {
        // Rendered apart so that each line can get its own prefix: an inner text of a, line break,
        // b becomes "> a" and "> b".
        QString inner;
        walkChildren(node, inner);
        out += QStringLiteral("\n\n> ") + inner.replace(u'\n', QStringLiteral("\n> ")) + QStringLiteral("\n\n");
    } else if (name == u"table") {
        emitTable(node, out);
    } else if (blocks.contains(name)) {
        out += QStringLiteral("\n\n");
        walkChildren(node, out);
        out += QStringLiteral("\n\n");
    } else {
        // Elements with no rule here, such as span, add nothing themselves but pass their content
        // through.
        walkChildren(node, out);
    }
}

void HtmlMdWalker::emitHeading(const xmlNode *element, QString &out, int marks) {
    out += QStringLiteral("\n\n") + QString(marks, u'#') + u' ';
    walkChildren(element, out);
    out += QStringLiteral("\n\n");
}

void HtmlMdWalker::emitList(const xmlNode *element, QString &out, bool ordered) {
    out += QStringLiteral("\n\n");
    int counter = 1;
    for (const xmlNode *item = element->children; item; item = item->next) {
        // Only direct li children count, so whitespace between items and stray elements neither
        // print nor use up a number.
        if (item->type != XML_ELEMENT_NODE || htmlMdName(item) != u"li") continue;
        const QString marker = ordered ? QString::number(counter++) + QStringLiteral(". ") : QStringLiteral("- ");
        QString text;
        walkChildren(item, text);
        // An item has to stay on one line to remain one list entry. Trimming comes first and
        // removes the blank lines a block such as p puts around its text; the line breaks left
        // inside then become spaces.
        out += marker + text.trimmed().replace(u'\n', u' ') + u'\n';
    }
    out += u'\n';
}

// Descends through wrappers such as thead and tbody, so rows are found at any depth and listed in
// document order.
void HtmlMdWalker::collectRows(const xmlNode *node, QList<const xmlNode *> &rows) {
    for (const xmlNode *n = node->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (htmlMdName(n) == u"tr") rows << n;
        collectRows(n, rows);
    }
}

void HtmlMdWalker::emitTable(const xmlNode *element, QString &out) {
    out += QStringLiteral("\n\n");
    QList<const xmlNode *> rows;
    collectRows(element, rows);
    for (const xmlNode *row : rows) {
        QStringList cells;
        for (const xmlNode *cell = row->children; cell; cell = cell->next) {
            if (cell->type != XML_ELEMENT_NODE) continue;
            const QString name = htmlMdName(cell);
            if (name != u"td" && name != u"th") continue;
            // A pipe inside a cell would be read as a column border, so it is escaped: a|b is
            // written as a\|b. Cells carry plain text, without link or emphasis marks.
            cells << htmlMdTextContent(cell).replace(u'|', QStringLiteral("\\|")).trimmed();
        }
        // A row with no td or th child writes no line.
        if (cells.isEmpty()) continue;
        out += QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    }
    out += u'\n';
}

}  // namespace

// Returns an empty string for empty input, for a failed parse and for a document without a root
// element.
QString HtmlToMarkdown::convert(const QString &html) const {
    const QByteArray bytes = html.toUtf8();
    if (bytes.isEmpty()) return QString();
    // The text was just encoded as UTF-8, so that encoding is stated outright instead of being
    // left to the page to declare. The options make the parser carry on through broken markup,
    // stay quiet about it and not use the network.
    XmlDocPtr doc(htmlReadMemory(bytes.constData(), int(bytes.size()), nullptr, "UTF-8",
                                 HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET),
                  &xmlFreeDoc);
    if (!doc) return QString();
    const xmlNode *top = xmlDocGetRootElement(doc.get());
    if (!top) return QString();
    // Tries main, then article, then body, then the whole document. A page with a main element
    // thus loses the navigation and footers outside it. The nodes belong to the parsed document,
    // which is freed when this function returns.
    const xmlNode *root = htmlMdFindFirst(top, "main");
    if (!root) root = htmlMdFindFirst(top, "article");
    if (!root) root = htmlMdFindFirst(top, "body");
    if (!root) root = top;
    QString out;
    HtmlMdWalker().walk(root, out);
    return htmlMdCollapseBlanks(out).trimmed();
}

}  // namespace tl
