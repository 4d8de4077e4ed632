#pragma once
// Draws a text as a QR code filling the item (square modules, a quiet zone of four modules).
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace tl {

/// The modules of a QR code of `text` (row by row, true = dark); empty when it cannot be encoded.
struct QrMatrix {
    int size = 0;
    std::vector<bool> modules;
    bool dark(int x, int y) const { return modules[std::size_t(y) * std::size_t(size) + std::size_t(x)]; }
};
QrMatrix encodeQr(const QString &text);

class QrCodeImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QColor foreground MEMBER _foreground NOTIFY textChanged)
    Q_PROPERTY(QColor background MEMBER _background NOTIFY textChanged)
public:
    explicit QrCodeImage(QQuickItem *parent = nullptr);
    QString text() const { return _text; }
    void setText(const QString &text);
    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textChanged();

private:
    QString _text;
    QrMatrix _matrix;
    QColor _foreground = Qt::black;
    QColor _background = Qt::white;
};

}  // namespace tl
