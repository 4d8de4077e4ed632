#pragma once
// The fixed path lists of the permission engine: where a write always needs review, which
// secret files the model may not read, and the application's own per-project data that the
// file tools may not write. Globs use "**/" for "in any folder"; when matched, every "*" runs
// across "/" too and the whole path must match.
#include <QString>
#include <QStringList>

namespace tl {

/// Version-control and editor folders, agent configuration, secrets, shell start-up files (30).
QStringList sensitiveWriteGlobs();
/// Secret files the model may not read (28; four globs occur twice).
QStringList readExcludeGlobs();
/// Session transcripts, the memory index and agent-memory snapshots below the data root (3).
QStringList tlProtectedWriteGlobs();

/// Whether one glob of the lists matches a path already in canonical form.
bool matchesPathGlob(const QString &glob, const QString &canonicalPath);
/// `path` must already be canonical; true when any sensitive-write glob matches it, or when it
/// is a folder that a folder glob ("**/.git/**") protects.
bool matchesSensitiveWritePath(const QString &path);

}  // namespace tl
