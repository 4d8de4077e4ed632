#pragma once
// Binary columns travel as text: the hex form "\x" followed by two hex digits per byte, which
// the service answers in lower case, or on input the escape form (plain characters, "\\" for
// a backslash, "\ooo" for an octal byte).
#include <QByteArray>
#include <QString>

#include <optional>

namespace tl::backend {

/// The bytes of a written value; none for malformed input.
std::optional<QByteArray> byteaFromInput(const QString &text);
/// The text form the service answers with.
QString byteaText(const QByteArray &bytes);

}  // namespace tl::backend
