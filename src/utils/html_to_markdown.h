#pragma once
// Turns a fetched HTML page into compact Markdown for the model: the main content's text,
// headings, emphasis, links, images, lists, tables, quotes and code; scripts, styles and other
// non-content elements are dropped. Stateless; never fails on malformed HTML (the parser
// repairs it).
#include <QString>

namespace tl {

class HtmlToMarkdown {
public:
    QString convert(const QString &html) const;
};

}  // namespace tl
