/*
 * Cuts a command line into layers and hands the resulting JSON to the real transformRawOutput.
 * Statements are split at semicolons, pipelines at pipes and commands at blanks, with one splitter
 * that also notices unbalanced text. Two more walks cover each statement: one collects the
 * commands inside brackets, the other flags the constructs it meets. Validity, the stop-parsing
 * flag and type literals gather in the instance during this work and enter the result at the end.
 */
#pragma once
// A stand-in for the PowerShell parse script in tests: prints, for simple command lines, the
// JSON the script prints (statements, pipelines, parameters with colon-bound values, script
// blocks, sub-expressions, strings, variables, redirections, type literals), so the analysis
// can be tested on a machine without PowerShell. It knows only the syntax the tests use.
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "utils/json.h"
#include "utils/powershell/ps_parse_bridge.h"

namespace tl::test {

class PsFixture {
public:
    static Json wire(const QString &command) {
        // A new instance for each command, because the gathered state is never reset and would
        // leak into the next result.
        PsFixture f;
        return f.run(command);
    }
    static ParsedPowerShellCommand parse(const QString &command) { return ps_bridge::transformRawOutput(wire(command)); }

private:
    // Can only turn false. Nested calls of splitTop clear it too, so one unbalanced part marks the
    // whole command invalid.
    bool _valid = true;
    bool _stop = false;
    Json _typeLiterals = Json::array();

    static bool isDash(QChar c) { return c == u'-' || c == QChar(0x2013) || c == QChar(0x2014) || c == QChar(0x2015); }

    /// Splits at `separator` outside quotes, braces, parentheses and brackets.
    QStringList splitTop(const QString &text, QChar separator, bool whitespace = false) {
        QStringList out;
        QString cur;
        // One counter for all three bracket kinds; a cut happens at depth 0 alone. In "a {b;c};d"
        // the first semicolon is met at depth 1 and kept, the second at depth 0 and cut.
        int depth = 0;
        // Null means outside quotes. Inside, text is copied until the same quote character
        // returns, so brackets and separators there do not count.
        QChar quote;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text[i];
            if (!quote.isNull()) {
                cur += c;
                if (c == quote) quote = QChar();
                continue;
            }
            if (c == u'\'' || c == u'"') {
                quote = c;
                cur += c;
                continue;
            }
            if (c == u'{' || c == u'(' || c == u'[') ++depth;
            if (c == u'}' || c == u')' || c == u']') --depth;
            const bool split = depth == 0 && (whitespace ? c.isSpace() : c == separator);
            if (split) {
                // Blanks in a row give no empty token, but with a separator empty parts are kept:
                // "a;;b" gives "a", "" and "b".
                if (!whitespace || !cur.isEmpty()) out << cur;
                cur.clear();
                continue;
            }
            cur += c;
        }
        // "Get-Content x {" ends at depth 1 and becomes invalid. The parts are still returned, so
        // the JSON holds the statements next to the error.
        if (!quote.isNull() || depth != 0) _valid = false;
        if (!whitespace || !cur.isEmpty()) out << cur;
        return out;
    }

    // Derives the node type from the first characters of a token. "$(", "@(" and "@{" must be
    // tested before the plain "$" and "@", or they would pass for variables.
    static QString astOf(const QString &token) {
        if (token.startsWith(QLatin1String("$("))) return QStringLiteral("SubExpressionAst");
        if (token.startsWith(QLatin1String("@("))) return QStringLiteral("ArrayExpressionAst");
        if (token.startsWith(QLatin1String("@{"))) return QStringLiteral("HashtableAst");
        if (token.startsWith(u'{')) return QStringLiteral("ScriptBlockExpressionAst");
        if (token.startsWith(u'(')) return QStringLiteral("ParenExpressionAst");
        if (token.startsWith(u'[')) return token.contains(QLatin1String("]::")) ? QStringLiteral("InvokeMemberExpressionAst")
                                                                                 : QStringLiteral("TypeExpressionAst");
        if (token.startsWith(u'$') || token.startsWith(u'@')) {
            // A variable, a dot and a word character: "$_.Length" is a member access, and with a
            // parenthesis in the token it becomes a call.
            static const QRegularExpression member(QStringLiteral("^\\$[\\w:]+\\.\\w"));
            if (member.match(token).hasMatch())
                return token.contains(u'(') ? QStringLiteral("InvokeMemberExpressionAst") : QStringLiteral("MemberExpressionAst");
            return QStringLiteral("VariableExpressionAst");
        }
        if (token.startsWith(u'"')) return token.contains(u'$') ? QStringLiteral("ExpandableStringExpressionAst")
                                                                : QStringLiteral("StringConstantExpressionAst");
        static const QRegularExpression number(QStringLiteral("^\\d+$"));
        if (number.match(token).hasMatch()) return QStringLiteral("ConstantExpressionAst");
        return QStringLiteral("StringConstantExpressionAst");
    }

    Json element(const QString &token) {
        // A lone dash is not a parameter, hence the length test; "--%" passes it and becomes a
        // parameter element.
        if (!token.isEmpty() && isDash(token[0]) && token.size() > 1) {
            Json e{{"type", "CommandParameterAst"}, {"text", toStd(token)}};
            const qsizetype colon = token.indexOf(u':', 1);
            // "-Verb:RunAs" gets the child "RunAs"; "-Path:" with nothing after the colon gets
            // none.
            if (colon >= 1 && colon + 1 < token.size()) {
                const QString value = token.mid(colon + 1);
                e["children"] = Json::array({Json{{"type", toStd(astOf(value))}, {"text", toStd(value)}}});
            }
            return e;
        }
        const QString type = astOf(token);
        // The bracket test keeps out calls on variables, which share the member type.
        // "[System.IO.File]::ReadAllText(x)" adds "System.IO.File".
        if (type == QLatin1String("TypeExpressionAst") || type == QLatin1String("InvokeMemberExpressionAst"))
            if (token.startsWith(u'[')) _typeLiterals.push_back(toStd(token.mid(1, token.indexOf(u']') - 1)));
        Json e{{"type", toStd(type)}, {"text", toStd(token)}};
        if (type == QLatin1String("StringConstantExpressionAst") || type == QLatin1String("ExpandableStringExpressionAst")) {
            QString value = token;
            // Drops the quote at each end, so value holds the bare string while text keeps it as
            // written.
            if (value.startsWith(u'"') || value.startsWith(u'\'')) value = value.mid(1, value.size() - 2);
            e["value"] = toStd(value);
        }
        return e;
    }

    /// The commands inside script blocks, sub-expressions and parentheses of `text`.
    void collectNested(const QString &text, Json &nested) {
        for (const QString &token : splitTop(text, u' ', true)) {
            QString inner;
            // Removes the opener and the closing character: "$(Get-Date)" has 11 characters, and
            // 11 - 3 leaves the 8 of "Get-Date".
            if (token.startsWith(QLatin1String("$(")) || token.startsWith(QLatin1String("@("))) inner = token.mid(2, token.size() - 3);
            else if (token.startsWith(u'{') || token.startsWith(u'(')) inner = token.mid(1, token.size() - 2);
            else if (!token.isEmpty() && isDash(token[0]) && token.contains(u':')) {
                // The bracket belongs to the value bound to the parameter, so the walk restarts
                // behind the colon.
                collectNested(token.mid(token.indexOf(u':') + 1), nested);
                continue;
            } else continue;
            for (const QString &statement : splitTop(inner, u';'))
                for (const QString &part : splitTop(statement, u'|')) {
                    const QString p = part.trimmed();
                    // A part that starts with a variable, parenthesis or string is no command
                    // itself, but commands may be nested in it.
                    if (p.isEmpty() || p.startsWith(u'$') || p.startsWith(u'(') || p.startsWith(u'"')) {
                        collectNested(p, nested);
                        continue;
                    }
                    nested.push_back(command(p));
                    // Runs after the push, so an outer command precedes its inner ones: "$(a (b))"
                    // lists a, then b.
                    collectNested(p, nested);
                }
        }
    }

    // Sets a key to true for each construct met and never to false, so a missing key means the
    // construct did not occur.
    void patterns(const QString &text, Json &found) {
        for (const QString &token : splitTop(text, u' ', true)) {
            QString t = token;
            if (!t.isEmpty() && isDash(t[0]) && t.contains(u':')) t = t.mid(t.indexOf(u':') + 1);
            const QString type = astOf(t);
            if (type == QLatin1String("SubExpressionAst") || type == QLatin1String("ArrayExpressionAst") ||
                type == QLatin1String("ParenExpressionAst"))
                found["hasSubExpressions"] = true;
            if (type == QLatin1String("ScriptBlockExpressionAst")) found["hasScriptBlocks"] = true;
            if (type == QLatin1String("ExpandableStringExpressionAst")) found["hasExpandableStrings"] = true;
            // The name of the invocation type contains this text too, so reading a member and
            // calling one set the same flag.
            if (type.contains(QLatin1String("MemberExpressionAst"))) found["hasMemberInvocations"] = true;
            // Strips the brackets and descends. "{}" and "()" are too short to enter, and "$()"
            // leaves an empty text, which yields no tokens and ends the recursion.
            if (t.size() > 2 && (t.startsWith(u'{') || t.startsWith(u'(') || t.startsWith(QLatin1String("$(")) ||
                                 t.startsWith(QLatin1String("@("))))
                patterns(t.mid(t.startsWith(u'{') || t.startsWith(u'(') ? 1 : 2).chopped(1), found);
        }
    }

    Json command(const QString &text) {
        QStringList tokens = splitTop(text, u' ', true);
        // The call operator is dropped so that its operand takes the command position: in "& $cmd"
        // the first element is the variable.
        if (!tokens.isEmpty() && tokens.front() == QLatin1String("&")) tokens.removeFirst();
        Json elements = Json::array();
        Json redirections = Json::array();
        // The first alternative that fits wins, so longer operators come before their own
        // beginnings; with ">" ahead of ">>", the text ">>x" would give the target ">x". The
        // second group holds a target written without a blank.
        static const QRegularExpression redirect(QStringLiteral("^(2>&1|\\*>>|\\*>|2>>|2>|>>|>)(.*)$"));
        for (qsizetype i = 0; i < tokens.size(); ++i) {
            const QRegularExpressionMatch m = redirect.match(tokens[i]);
            if (m.hasMatch()) {
                const QString op = m.captured(1);
                if (op == QLatin1String("2>&1")) {
                    redirections.push_back(Json{{"type", "MergingRedirectionAst"}});
                    continue;
                }
                QString target = m.captured(2);
                // Takes the next token as the target and skips it, so in "gci > out.txt" the file
                // name does not become an argument.
                if (target.isEmpty() && i + 1 < tokens.size()) target = tokens[++i];
                const QString stream = op.startsWith(u'2') ? QStringLiteral("Error") : op.startsWith(u'*') ? QStringLiteral("All")
                                                                                                            : QStringLiteral("Output");
                redirections.push_back(Json{{"type", "FileRedirectionAst"}, {"append", op.endsWith(QLatin1String(">>"))},
                                            {"fromStream", toStd(stream)}, {"locationText", toStd(target)}});
                continue;
            }
            if (tokens[i] == QLatin1String("--%")) _stop = true;
            elements.push_back(element(tokens[i]));
        }
        return Json{{"type", "CommandAst"}, {"text", toStd(text)}, {"commandElements", elements}, {"redirections", redirections}};
    }

    Json statement(const QString &text) {
        static const QRegularExpression assignment(QStringLiteral("^\\$[\\w:]+\\s*(?:[+\\-*/%]|\\?\\?)?=\\s*"));
        Json s{{"type", "PipelineAst"}, {"text", toStd(text)}};
        Json nested = Json::array();
        Json found = Json::object();
        if (assignment.match(text).hasMatch()) {
            // An assignment gets no elements; commands in brackets on its right side go to the
            // nested list.
            s["type"] = "AssignmentStatementAst";
            collectNested(text, nested);
        } else {
            Json elements = Json::array();
            for (const QString &part : splitTop(text, u'|')) {
                const QString p = part.trimmed();
                const QString head = splitTop(p, u' ', true).value(0);
                // A part that begins with a value is an expression, not a command. "$(" is
                // excepted and goes through command(), where it becomes the first element.
                if (head.startsWith(u'(') || (head.startsWith(u'$') && !head.startsWith(QLatin1String("$("))) ||
                    head.startsWith(u'"') || head.startsWith(u'[') || head.startsWith(QLatin1String("@("))) {
                    Json e = element(head);
                    const QString inner = e["type"].get<std::string>() == "ParenExpressionAst" ? QStringLiteral("ParenExpressionAst")
                                                                                              : QStringLiteral("CommandExpressionAst");
                    elements.push_back(Json{{"type", toStd(inner)}, {"text", toStd(p)}, {"expressionType", e["type"]}});
                } else {
                    elements.push_back(command(p));
                }
                collectNested(p, nested);
            }
            s["elements"] = elements;
        }
        // Sees the whole statement at once; a pipe is just another token here and sets no flag.
        patterns(text, found);
        if (!nested.empty()) s["nestedCommands"] = nested;
        if (!found.empty()) s["securityPatterns"] = found;
        return s;
    }

    Json run(const QString &commandText) {
        Json statements = Json::array();
        for (const QString &part : splitTop(commandText, u';')) {
            const QString text = part.trimmed();
            // A trailing semicolon leaves an empty part, which yields no statement.
            if (!text.isEmpty()) statements.push_back(statement(text));
        }
        Json variables = Json::array();
        // Group 1 is a variable, with or without braces, and group 2 a splatted name. The
        // lookbehind leaves out an @ inside a word, as in user@host.
        static const QRegularExpression variable(QStringLiteral("\\$(\\{[^}]+\\}|[\\w:]+)|(?<![\\w$])@(\\w+)"));
        for (auto it = variable.globalMatch(commandText); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (!m.captured(1).isEmpty()) {
                QString path = m.captured(1);
                if (path.startsWith(u'{')) path = path.mid(1, path.size() - 2);
                variables.push_back(Json{{"path", toStd(path)}, {"isSplatted", false}});
            } else {
                variables.push_back(Json{{"path", toStd(m.captured(2))}, {"isSplatted", true}});
            }
        }
        // Must follow the loop over the statements, because the three members are complete only
        // after it.
        Json out{{"valid", _valid},
                 {"errors", _valid ? Json::array()
                                   : Json::array({Json{{"message", "Missing closing '}' in statement block or type definition."},
                                                       {"errorId", "MissingEndCurlyBrace"}}})},
                 {"statements", statements},
                 {"variables", variables},
                 {"hasStopParsing", _stop},
                 {"originalCommand", toStd(commandText)},
                 {"typeLiterals", _typeLiterals},
                 {"hasUsingStatements", commandText.trimmed().startsWith(QLatin1String("using "))},
                 {"hasScriptRequirements", commandText.contains(QLatin1String("#Requires"))}};
        return out;
    }
};

}  // namespace tl::test
