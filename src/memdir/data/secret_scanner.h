#pragma once
// Recognises credentials in text: a fixed table of token formats (cloud, source hosting, chat,
// payment and model vendors) and private-key blocks. It only detects; it never changes or keeps
// the text. The file tools refuse content that holds one, an internal hook stops assistant
// output that holds one, and memory sync keeps such notes on this machine.
#include <QList>
#include <QString>
#include <QStringList>

namespace tl {

struct SecretMatch {
    QString ruleId;
    QString toString() const { return QStringLiteral("SecretMatch(") + ruleId + QLatin1Char(')'); }
    bool operator==(const SecretMatch &) const = default;
};

/// One match per rule that finds something, in table order; empty for empty text.
QList<SecretMatch> scanForSecrets(const QString &text);
/// True at the first rule that matches; false for empty text.
bool containsSecrets(const QString &text);
/// The distinct rule ids of `scanForSecrets`, as the file tools and the hook report them.
QStringList secretRuleIdsIn(const QString &text);
/// Every rule id, in table order.
QStringList secretRuleIds();

}  // namespace tl
