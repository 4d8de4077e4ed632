/*
 * Formats the composer's text document so that a sentinel takes up as much room as the chip drawn
 * over it. A syntax highlighter nested in the class goes through a text block and asks its owner
 * for the width at each sentinel; the owner looks the position up in the chip rows and measures
 * that row's label. A new font or a change of rows formats the whole document again, while a new
 * document gets a new highlighter.
 */
#include "app/composer/chip_text_highlighter.h"

#include <QFontMetricsF>
#include <QTextDocument>

#include "app/composer/chip_text.h"

namespace tl {

class ChipTextHighlighter::Highlighter : public QSyntaxHighlighter {
public:
    Highlighter(ChipTextHighlighter *owner, QTextDocument *document) : QSyntaxHighlighter(document), _owner(owner) {}

protected:
    void highlightBlock(const QString &text) override {
        // Chip rows count positions from the start of the whole text, while i counts within the
        // block: index 2 in a block that starts at 10 is position 12.
        const int base = currentBlock().position();
        const QFontMetricsF metrics(_owner->font());
        for (int i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (c != kSlashSentinel && c != kFileSentinel && c != kImageSentinelView) continue;
            const double width = _owner->chipWidthAt(base + i);
            QTextCharFormat format;
            format.setForeground(Qt::transparent);
            format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
            // The spacing comes on top of the glyph's own advance, so only the difference is set:
            // a chip 92 wide over a glyph 15 wide gets 77. A sentinel without a row has width 0,
            // and the floor keeps its spacing from going negative.
            format.setFontLetterSpacing(std::max(0.0, width - metrics.horizontalAdvance(c)));
            setFormat(i, 1, format);
        }
    }

private:
    ChipTextHighlighter *_owner;
};

ChipTextHighlighter::ChipTextHighlighter(QObject *parent) : QObject(parent) { _font.setPixelSize(15); }

ChipTextHighlighter::~ChipTextHighlighter() = default;

void ChipTextHighlighter::setDocument(QQuickTextDocument *document) {
    if (_document == document) return;
    _document = document;
    delete _highlighter;
    _highlighter = document && document->textDocument() ? new Highlighter(this, document->textDocument()) : nullptr;
    Q_EMIT documentChanged();
}

void ChipTextHighlighter::setChips(RowListModelBase *chips) {
    if (_chips == chips) return;
    // The former model's connections go first, or its row changes would still re-lay the text.
    for (const QMetaObject::Connection &c : std::as_const(_chipConnections)) disconnect(c);
    _chipConnections.clear();
    _chips = chips;
    const auto changed = [this] {
        if (_highlighter) _highlighter->rehighlight();
        Q_EMIT chipsChanged();
    };
    if (chips) {
        _chipConnections << connect(chips, &QAbstractItemModel::modelReset, this, changed)
                         << connect(chips, &QAbstractItemModel::rowsInserted, this, changed)
                         << connect(chips, &QAbstractItemModel::rowsRemoved, this, changed)
                         << connect(chips, &QAbstractItemModel::rowsMoved, this, changed)
                         << connect(chips, &QAbstractItemModel::dataChanged, this, changed);
    }
    changed();
}

void ChipTextHighlighter::setFont(const QFont &font) {
    if (_font == font) return;
    _font = font;
    if (_highlighter) _highlighter->rehighlight();
    Q_EMIT fontChanged();
}

// The fixed parts add up to 42, so a label 50 wide gives 92.
double ChipTextHighlighter::chipWidth(const QString &label) const {
    QFont chipFont = _font;
    chipFont.setPixelSize(12);
    chipFont.setWeight(QFont::Medium);
    // inset 3, icon 14, gap 3, label, gap 1, close 12 + 4, inset 1, and 2 of air on each side
    return 3 + 14 + 3 + QFontMetricsF(chipFont).horizontalAdvance(label) + 1 + 16 + 1 + 4;
}

double ChipTextHighlighter::chipWidthAt(int position) const {
    for (int row = 0; _chips && row < _chips->count(); ++row) {
        const QVariantMap chip = _chips->get(row);
        if (chip.value(QStringLiteral("position")).toInt() == position)
            return chipWidth(chip.value(QStringLiteral("label")).toString());
    }
    return 0;
}

}  // namespace tl
