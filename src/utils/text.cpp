#include "utils/text.h"

namespace tl {

QString cutUtf16(const QString &text, qsizetype maxUnits) {
    if (maxUnits <= 0) return {};
    if (text.size() <= maxUnits) return text;
    qsizetype n = maxUnits;
    if (text.at(n - 1).isHighSurrogate() && text.at(n).isLowSurrogate()) --n;
    return text.left(n);
}

QString ellipsize(const QString &text, qsizetype maxUnits) {
    if (text.size() <= maxUnits) return text;
    return cutUtf16(text, maxUnits - 1) + QStringLiteral("…");
}

QString tailUtf16(const QString &text, qsizetype maxUnits) {
    if (maxUnits <= 0) return {};
    if (text.size() <= maxUnits) return text;
    qsizetype start = text.size() - maxUnits;
    if (text.at(start).isLowSurrogate() && start > 0 && text.at(start - 1).isHighSurrogate()) ++start;
    return text.mid(start);
}

QString formatByteSize(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1024 * 1024) return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

}  // namespace tl
