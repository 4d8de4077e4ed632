#pragma once
// Two copies of one transcript brought together line by line, so that a copy received from
// another device never takes away what this device wrote and has not sent yet.
#include <QByteArray>

namespace tl {

struct TranscriptMerge {
    QByteArray text;
    /// The result holds something the remote copy lacks (a line of the local copy, a local
    /// version of a shared line, a relinked line): it has to go up again.
    bool aheadOfRemote = false;
};

/// The union of both copies' lines, each line once (by its "uuid"; a line without one by its
/// text). Lines both copies hold keep their place; the lines only one copy holds follow the
/// shared line they followed there, and where both copies added lines after the same shared
/// line, what goes on with the turn open at that line (its answer) comes first, then the rest in
/// the order it reached the backend: the remote copy's before the local copy's, never by the
/// devices' clocks (a copy's added conversation one turn to a block, each title, model or project
/// line on its own, so that the rename to reach the backend last wins). A title, model or project
/// line both copies hold, perhaps in different
/// places, marks no place: an answer written after it still finishes the turn open before it.
/// When both copies continued the conversation from the same message, each turn is linked onto
/// the end of the turn before it, so neither side's turns fall off the chain.
/// A line both hold in different versions (a patched message) is taken from the local copy when
/// `preferLocal` (its unsent changes are the newer ones), else from the remote copy.
TranscriptMerge mergeTranscripts(const QByteArray &local, const QByteArray &remote, bool preferLocal);

}  // namespace tl
