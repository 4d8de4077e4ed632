#pragma once
// Where the last "!" command of one conversation left its shell, as long as that stays inside
// the project, so that the next "!" command starts there. One store per conversation: two
// conversations never move each other's shell.
#include <QString>

#include <optional>

namespace tl {

class ShellCwdStore {
public:
    /// The directory for the next command in the project rooted at `root`.
    QString resolve(const QString &root);
    /// Records where a command ended; gives "Shell cwd was reset to <root>" when it ended
    /// outside the project (the store then forgets), else none.
    std::optional<QString> update(const QString &root, const std::optional<QString> &newCwd);
    std::optional<QString> stored() const { return _stored; }

private:
    std::optional<QString> _stored;
};

}  // namespace tl
