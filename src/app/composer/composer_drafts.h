#pragma once
// The unsent texts of a composer's conversations, by conversation key. A chat keeps them for
// as long as its user is signed in, so that they outlive the composer, which goes with its page.
#include <QHash>
#include <QString>

#include <optional>

namespace tl {

class ComposerDrafts {
public:
    std::optional<QString> draft(const QString &key) const {
        const auto it = _texts.constFind(key);
        return it == _texts.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    void keep(const QString &key, const QString &text) { _texts.insert(key, text); }
    void drop(const QString &key) { _texts.remove(key); }
    void clear() { _texts.clear(); }

private:
    QHash<QString, QString> _texts;
};

}  // namespace tl
