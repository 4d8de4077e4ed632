#pragma once
// Gives each chip's sentinel character in the composer's field the width of the chip drawn over
// it (and hides its glyph), so that the text flows around the chips.
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QSyntaxHighlighter>
#include <QtQml/qqmlregistration.h>

#include "app/components/row_list_model.h"

namespace tl {

class ChipTextHighlighter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickTextDocument *document READ document WRITE setDocument NOTIFY documentChanged)
    /// The composer's chips {position, label, ...}; any change to their rows re-lays the text.
    Q_PROPERTY(tl::RowListModelBase *chips READ chips WRITE setChips NOTIFY chipsChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
public:
    explicit ChipTextHighlighter(QObject *parent = nullptr);
    ~ChipTextHighlighter() override;

    QQuickTextDocument *document() const { return _document; }
    void setDocument(QQuickTextDocument *document);
    RowListModelBase *chips() const { return _chips; }
    void setChips(RowListModelBase *chips);
    const QFont &font() const { return _font; }
    void setFont(const QFont &font);

    /// The drawn width of a chip with this label (and a close button).
    Q_INVOKABLE double chipWidth(const QString &label) const;
    /// The width of the chip at this position of the text, 0 when none is there.
    double chipWidthAt(int position) const;

Q_SIGNALS:
    void documentChanged();
    void chipsChanged();
    void fontChanged();

private:
    class Highlighter;
    QPointer<QQuickTextDocument> _document;
    Highlighter *_highlighter = nullptr;
    QPointer<RowListModelBase> _chips;
    QList<QMetaObject::Connection> _chipConnections;
    QFont _font;
};

}  // namespace tl
