#include "app/theme.h"

#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>

#include <cmath>
#include <vector>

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
    MarkdownSheet s = sheet({15, 1.6, QStringLiteral("text")}, {12, 1.5, QStringLiteral("secondaryText"), true}, 8, true);
    s.name = QStringLiteral("document");
    return s;
}

MarkdownSheet AppMarkdown::compact() {
    MarkdownSheet s = sheet({13, 2.0, QStringLiteral("text")}, {11, 1.5, QStringLiteral("secondaryText"), true}, 8, true);
    s.name = QStringLiteral("compact");
    return s;
}

MarkdownSheet AppMarkdown::compactMuted() {
    MarkdownSheet s = sheet({13, 2.0, QStringLiteral("mutedText")}, {11, 1.5, QStringLiteral("secondaryText"), true}, 0, false);
    s.name = QStringLiteral("compactMuted");
    return s;
}

MarkdownSheet AppMarkdown::named(const QString &name) {
    if (name == QLatin1String("document")) return document();
    if (name == QLatin1String("compactMuted")) return compactMuted();
    return compact();
}

namespace {

QColor paletteColor(const AppTheme &palette, const QString &role) {
    const QVariant value = palette.property(role.toUtf8().constData());
    return value.canConvert<QColor>() ? value.value<QColor>() : palette.text;
}

void applyTextStyle(QTextCharFormat &format, const MarkdownTextStyle &style, const AppTheme &palette) {
    format.clearProperty(QTextFormat::FontSizeAdjustment);
    format.clearProperty(QTextFormat::FontPointSize);
    format.setProperty(QTextFormat::FontPixelSize, qRound(style.size));
    format.setForeground(paletteColor(palette, style.colorRole));
    if (style.bold) format.setFontWeight(QFont::Bold);
    else if (style.semibold) format.setFontWeight(QFont::DemiBold);
}

// A style's line height is a multiple of its font size, as the sheets give it. A proportional
// height would multiply the font's own line spacing instead (about 1.45 of the size for the CJK
// fonts), putting wrapped lines of 13 px text nearly 38 px apart; as a minimum, the line also
// keeps its text centred in the taller box and still grows for a larger glyph in it.
void setLineHeight(QTextBlockFormat &format, const MarkdownTextStyle &style) {
    format.setLineHeight(style.size * style.lineHeight, QTextBlockFormat::MinimumHeight);
}

/// The empty block the text layout keeps after a table that ends a document: it takes no room,
/// and nothing follows the table.
bool isTrailingTableBlock(const QTextBlock &block) {
    return block.isValid() && !block.next().isValid() && block.text().isEmpty() && !block.textList() &&
           block.document()->frameAt(block.position()) == block.document()->rootFrame();
}

bool isCodeBlock(const QTextBlockFormat &format) {
    return format.hasProperty(QTextFormat::BlockCodeFence) || format.hasProperty(QTextFormat::BlockCodeLanguage);
}

/// Consecutive blocks of one group (the lines of a code block, the items of a list, the
/// blocks of one table cell) keep no space between them.
QString blockGroup(const QTextBlock &block) {
    if (QTextTable *table = qobject_cast<QTextTable *>(block.document()->frameAt(block.position())))
        return QStringLiteral("cell-%1-%2").arg(quintptr(table)).arg(table->cellAt(block.position()).firstPosition());
    if (isCodeBlock(block.blockFormat())) return QStringLiteral("code");
    if (QTextList *list = block.textList()) return QStringLiteral("list-%1").arg(quintptr(list));
    return QStringLiteral("block-%1").arg(block.blockNumber());
}

void styleTables(QTextFrame *frame, const MarkdownSheet &sheet, const AppTheme &palette) {
    for (QTextFrame *child : frame->childFrames()) {
        if (auto *table = qobject_cast<QTextTable *>(child)) {
            QTextTableFormat format = table->format();
            format.setBorder(sheet.tableLineWidth);
            format.setBorderBrush(paletteColor(palette, QStringLiteral("border")));
            format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
            // One line between neighbouring cells and around the table: the scene graph draws
            // every cell's own border and ignores collapsing, so the cells overlap by a line.
            format.setBorderCollapse(false);
            format.setCellSpacing(-sheet.tableLineWidth);
            format.setCellPadding(6);
            format.setTopMargin(0);
            // Space follows a table only when more of the document does.
            const QTextBlock after = table->document()->findBlock(table->lastPosition() + 1);
            format.setBottomMargin(after.isValid() && !isTrailingTableBlock(after) ? sheet.blockSpacing : 0);
            table->setFormat(format);
            // A cell taller than its text (its row holds a longer cell) centres the text.
            for (int row = 0; row < table->rows(); ++row)
                for (int column = 0; column < table->columns(); ++column) {
                    QTextTableCell cell = table->cellAt(row, column);
                    QTextTableCellFormat cellFormat = cell.format().toTableCellFormat();
                    cellFormat.setVerticalAlignment(QTextCharFormat::AlignMiddle);
                    cell.setFormat(cellFormat);
                }
            // The head row's text is semibold.
            for (int column = 0; column < table->columns(); ++column) {
                const QTextTableCell cell = table->cellAt(0, column);
                QTextCursor cursor = cell.firstCursorPosition();
                cursor.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
                QTextCharFormat head;
                head.setFontWeight(QFont::DemiBold);
                cursor.mergeCharFormat(head);
            }
        }
        styleTables(child, sheet, palette);
    }
}

/// A list item's marker as text at the start of the item ("•", "◦", "▪", "1.", a check box), with
/// the item's wrapped lines hanging under its text: the scene graph draws the layout's own markers
/// at the top of a line taller than its text, above the text's baseline.
void inlineListMarkers(QTextDocument &document, const MarkdownSheet &sheet, const AppTheme &palette) {
    struct Item {
        QTextBlock block;
        QString marker;
        int level;
    };
    std::vector<Item> items;  // every marker is read before any item leaves its list (numbers)
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QTextList *list = block.textList();
        if (!list) continue;
        QString marker;
        const QTextBlockFormat::MarkerType check = block.blockFormat().marker();
        if (check == QTextBlockFormat::MarkerType::Checked) marker = QStringLiteral("☑");
        else if (check == QTextBlockFormat::MarkerType::Unchecked) marker = QStringLiteral("☐");
        else if (list->format().style() == QTextListFormat::ListDisc) marker = QStringLiteral("•");
        else if (list->format().style() == QTextListFormat::ListCircle) marker = QStringLiteral("◦");
        else if (list->format().style() == QTextListFormat::ListSquare) marker = QStringLiteral("▪");
        else marker = list->itemText(block);
        items.push_back({block, marker + QChar(0x00A0), std::max(1, list->format().indent())});
    }
    QTextCharFormat markerFormat;
    applyTextStyle(markerFormat, sheet.body, palette);
    QFont font(palette.bodyFont);
    font.setPixelSize(qRound(sheet.body.size));
    const QFontMetricsF metrics(font);
    constexpr double kLevelIndent = 20;
    for (Item &item : items) {
        const double markerWidth = std::ceil(metrics.horizontalAdvance(item.marker));
        if (QTextList *list = item.block.textList()) list->remove(item.block);
        QTextBlockFormat format = item.block.blockFormat();
        format.setIndent(0);
        format.clearProperty(QTextFormat::BlockMarker);
        format.setLeftMargin(item.level * kLevelIndent + markerWidth);
        format.setTextIndent(-markerWidth);
        QTextCursor cursor(item.block);
        cursor.setBlockFormat(format);
        cursor.insertText(item.marker, markerFormat);
    }
}

}  // namespace

void MarkdownSheet::applyTo(QTextDocument &document, const AppTheme &palette) const {
    const QColor codeFill = paletteColor(palette, codeBlockFillRole);
    const QColor link = paletteColor(palette, linkColorRole);
    QTextCursor cursor(&document);
    cursor.beginEditBlock();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat blockFormat = block.blockFormat();
        const int level = blockFormat.headingLevel();
        const bool code = isCodeBlock(blockFormat);
        const bool quote = blockFormat.hasProperty(QTextFormat::BlockQuoteLevel);
        const MarkdownTextStyle &blockStyle = level >= 1 && level <= 6 ? headings[level - 1] : code ? this->code : body;

        // The text of the block, fragment by fragment: inline code and links keep their own
        // look. The fragments are read first: formatting one may merge it with its neighbours.
        struct Piece {
            int position;
            int length;
            QTextCharFormat format;
        };
        std::vector<Piece> pieces;
        for (auto it = block.begin(); !it.atEnd(); ++it)
            pieces.push_back({it.fragment().position(), it.fragment().length(), it.fragment().charFormat()});
        for (Piece &piece : pieces) {
            QTextCharFormat &format = piece.format;
            const bool inlineCode = !code && format.fontFixedPitch();
            const bool strong = !level && format.fontWeight() >= QFont::Bold;
            applyTextStyle(format, inlineCode ? this->code : blockStyle, palette);
            if (quote && !inlineCode) format.setForeground(paletteColor(palette, blockquoteColorRole));
            if (strong) format.setFontWeight(QFont::DemiBold);
            if (inlineCode && inlineCodeFill) format.setBackground(codeFill);
            if (format.isAnchor()) {
                format.setForeground(link);
                format.setFontUnderline(true);
                format.setUnderlineColor(link);
            }
            QTextCursor fragmentCursor(&document);
            fragmentCursor.setPosition(piece.position);
            fragmentCursor.setPosition(piece.position + piece.length, QTextCursor::KeepAnchor);
            fragmentCursor.setCharFormat(format);
        }

        // A heading keeps its sheet size only as a plain block: read back as rich text, a
        // heading tag would scale its text again by the toolkit's own heading sizes.
        if (level) blockFormat.setHeadingLevel(0);
        setLineHeight(blockFormat, blockStyle);
        if (code) blockFormat.setBackground(codeFill);
        if (blockFormat.hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth)) {
            // The rule is drawn in the block's background colour.
            blockFormat.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth, QTextLength(QTextLength::PercentageLength, 100));
            blockFormat.setBackground(paletteColor(palette, QStringLiteral("border")));
        }
        const QTextBlock next = block.next();
        blockFormat.setTopMargin(0);
        // A cell's padding spaces its text: its last block keeps no margin below, or the text
        // would sit high in the cell.
        const QTextTable *cellTable = qobject_cast<QTextTable *>(document.frameAt(block.position()));
        const bool cellEnd = cellTable && (!next.isValid() || document.frameAt(next.position()) != cellTable ||
                                           cellTable->cellAt(next.position()) != cellTable->cellAt(block.position()));
        // Markdown makes no empty paragraphs: an empty block is the one the layout keeps before a
        // table that opens the document, and takes no room.
        const bool empty = block.text().isEmpty() && !block.textList() && !cellTable &&
                           !blockFormat.hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth);
        blockFormat.setBottomMargin(next.isValid() && !cellEnd && !empty && blockGroup(next) != blockGroup(block) ? blockSpacing : 0);
        QTextCursor blockCursor(block);
        blockCursor.setBlockFormat(blockFormat);
    }
    styleTables(document.rootFrame(), *this, palette);
    inlineListMarkers(document, *this, palette);
    cursor.endEditBlock();
}

void MarkdownSheet::applyToCode(QTextDocument &document, const AppTheme &palette) const {
    QTextCharFormat format;
    applyTextStyle(format, code, palette);
    format.setFontFixedPitch(true);
    format.setFontFamilies({QStringLiteral("monospace")});
    QTextCursor cursor(&document);
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.mergeCharFormat(format);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat blockFormat = block.blockFormat();
        setLineHeight(blockFormat, code);
        blockFormat.setTopMargin(0);
        blockFormat.setBottomMargin(0);
        QTextCursor(block).setBlockFormat(blockFormat);
    }
    cursor.endEditBlock();
}

QVariantMap MarkdownSheet::toVariant() const {
    auto style = [](const MarkdownTextStyle &t) {
        return QVariantMap{{QStringLiteral("size"), t.size},           {QStringLiteral("lineHeight"), t.lineHeight},
                           {QStringLiteral("color"), t.colorRole},     {QStringLiteral("monospace"), t.monospace},
                           {QStringLiteral("bold"), t.bold},           {QStringLiteral("semibold"), t.semibold}};
    };
    QVariantList hs;
    for (const auto &h : headings) hs << style(h);
    return {{QStringLiteral("name"), name},
            {QStringLiteral("body"), style(body)},
            {QStringLiteral("code"), style(code)},
            {QStringLiteral("inlineCodeFill"), inlineCodeFill},
            {QStringLiteral("blockSpacing"), blockSpacing},
            {QStringLiteral("headings"), hs}};
}

}  // namespace tl
