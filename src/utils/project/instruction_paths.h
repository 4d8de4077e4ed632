#pragma once
// Which files of a project folder are its instruction files (they follow the project to every
// device and member), and the name a conflicting version of one is kept under.
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

/// Sends a project's instruction file, or its removal: (path relative to the project's folder,
/// project id, owner id). Answers the conflict copy (a path relative to the same folder) this
/// device's version was kept as when another device had changed the file first.
using ProjectFileStep = std::function<QCoro::Task<std::optional<QString>>(QString relativePath, QString projectId, QString ownerId)>;

/// "INSTRUCTIONS.md" and the conflict copies kept beside it, or a Markdown file below "rules/"
/// (case-sensitive).
bool isProjectInstructionPath(const QString &relativePath);

/// The name a version of `relativePath` that lost a race is kept under beside it, for the
/// device or user `label` that wrote it: "rules/style (A2 的冲突副本).md", the n-th such copy
/// with " n" after the word. Characters a file name may not hold are left out of the label.
QString conflictCopyPath(const QString &relativePath, const QString &label, int n = 1);

/// What the user is told when an edit of `file` met a version another device sent first:
/// `copy` names the conflict copy the edit was kept as; empty when none could be made (the edit
/// then stays in this device's file only).
QString conflictCopyNotice(const QString &file, const QString &copy);

}  // namespace tl
