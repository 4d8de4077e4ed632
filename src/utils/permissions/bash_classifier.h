#pragma once
// Two purely textual classifiers of bash commands: the last allow step for a short safe list of
// simple commands, and the display category (search, read, list) of a Bash call in transcripts.
// Neither parses shell syntax, which is why the safe list refuses any command with operators.
#include <QString>
#include <QStringList>

namespace tl {

enum class BashClassifierVerdict { allow, ask };
/// "BashClassifierVerdict." followed by the value's name.
QString bashClassifierVerdictDebugText(BashClassifierVerdict verdict);

struct BashCommandKind {
    bool isSearch = false;
    bool isRead = false;
    bool isList = false;
    bool operator==(const BashCommandKind &) const = default;
};

BashClassifierVerdict classifyBashCommand(const QString &command);
bool isGhReadOnlyCommand(const QString &command);
/// Whether a gh command aims at another host or repository ("host/owner/repo", URLs, "@").
bool ghIsDangerous(const QString &command);
bool containsDangerousToken(const QString &command);

BashCommandKind categorizeBashCommand(const QString &command);
QStringList splitBashCommandParts(const QString &command);
QString extractCmdHead(const QString &part);

}  // namespace tl
