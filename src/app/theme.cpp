#include "app/theme.h"

namespace tl {

AppTheme::AppTheme(QObject *parent) : QObject(parent) {
    toastAccents = {{QStringLiteral("success"), QColor(0x22, 0xC5, 0x5E)},
                    {QStringLiteral("error"), QColor(0xEF, 0x44, 0x44)},
                    {QStringLiteral("info"), QColor(0x3B, 0x82, 0xF6)},
                    {QStringLiteral("warning"), QColor(0xF5, 0x9E, 0x0B)}};
}

MarkdownSheet AppMarkdown::sheet(const MarkdownTextStyle &body, const MarkdownTextStyle &code, double blockSpacing, bool codeFill) {
    MarkdownSheet s;
    s.body = body;
    s.code = code;
    s.inlineCodeFill = codeFill;
    s.blockSpacing = blockSpacing;
    const double scale = (body.size > 0 ? body.size : 13) / 13.0;
    const double sizes[6] = {20, 17, 15, 14, 13, 13};
    for (int i = 0; i < 6; ++i) {
        MarkdownTextStyle h;
        h.size = sizes[i] * scale;
        h.lineHeight = 1.3;
        h.colorRole = QStringLiteral("text");
        h.bold = i < 3;
        h.semibold = i >= 3;
        s.headings[i] = h;
    }
    return s;
}

MarkdownSheet AppMarkdown::document() {
    return sheet({15, 1.6, QStringLiteral("text")}, {12, 1.5, QStringLiteral("secondaryText"), true}, 8, true);
}

MarkdownSheet AppMarkdown::compact() {
    return sheet({13, 2.0, QStringLiteral("text")}, {11, 1.5, QStringLiteral("secondaryText"), true}, 8, true);
}

MarkdownSheet AppMarkdown::compactMuted() {
    return sheet({13, 2.0, QStringLiteral("mutedText")}, {11, 1.5, QStringLiteral("secondaryText"), true}, 0, false);
}

QVariantMap MarkdownSheet::toVariant() const {
    auto style = [](const MarkdownTextStyle &t) {
        return QVariantMap{{QStringLiteral("size"), t.size},           {QStringLiteral("lineHeight"), t.lineHeight},
                           {QStringLiteral("color"), t.colorRole},     {QStringLiteral("monospace"), t.monospace},
                           {QStringLiteral("bold"), t.bold},           {QStringLiteral("semibold"), t.semibold}};
    };
    QVariantList hs;
    for (const auto &h : headings) hs << style(h);
    return {{QStringLiteral("body"), style(body)},
            {QStringLiteral("code"), style(code)},
            {QStringLiteral("inlineCodeFill"), inlineCodeFill},
            {QStringLiteral("blockSpacing"), blockSpacing},
            {QStringLiteral("headings"), hs}};
}

}  // namespace tl
