#include "tools/lsp_symbol_context.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace tl {

std::optional<QString> getSymbolAtPosition(const QString &filePath, qint64 line, qint64 character) {
    constexpr qint64 kMaxBytes = 65536;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.read(kMaxBytes);
    file.close();
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (line < 0 || line >= lines.size()) return std::nullopt;
    // The last line of a full buffer may be cut off.
    if (bytes.size() == kMaxBytes && line == lines.size() - 1) return std::nullopt;
    const QString &text = lines[line];
    if (text.isEmpty() || character < 0 || character >= text.size()) return std::nullopt;
    static const QRegularExpression symbol(QStringLiteral("[\\w$'!]+|[+\\-*/%&|^~<>=]+"));
    auto it = symbol.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (match.capturedStart() <= character && character < match.capturedEnd()) {
            const QString found = match.captured();
            return found.size() <= 30 ? found : found.left(30) + QStringLiteral("\u2026");
        }
    }
    return std::nullopt;
}

}  // namespace tl
