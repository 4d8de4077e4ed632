/*
 * Walks a TsNode tree depth first and appends to one string that the whole recursion shares.
 * bashSexpr supplies the empty string, and appendBashSexpr asks isNamedBashNodeType whether a node
 * is printed with parentheses and children or just as its quoted type. The tree is only read.
 */
#pragma once

// S-expression printing of bash syntax trees, shared by the parser tests and the bash-ast
// tool: named nodes as (type children...), anonymous leaves as quoted text, optional byte
// ranges as [start-end].

#include "utils/bash/bash_ast.h"

#include <QSet>

#include <string>

namespace tl::test {

// Matches the exact spelling. A type that isn't listed is printed as an anonymous leaf and its
// children are not visited, so a new named node type has to be added here or its subtree vanishes
// from the output.
inline bool isNamedBashNodeType(const QString& type) {
    static const QSet<QString> names = {
        "program", "comment", "ERROR", "list", "pipeline", "redirected_statement", "negated_command", "command",
        "command_name", "variable_assignments", "subshell", "compound_statement", "test_command",
        "function_definition", "heredoc_body", "heredoc_end", "if_statement", "elif_clause", "else_clause",
        "for_statement", "c_style_for_statement", "while_statement", "do_group", "case_statement", "case_item",
        "extglob_pattern", "word", "number", "concatenation", "raw_string", "string", "string_content",
        "brace_expression", "ansi_c_string", "expansion", "command_substitution", "arithmetic_expansion",
        "process_substitution", "simple_expansion", "special_variable_name", "variable_name", "subscript", "regex",
        "file_redirect", "file_descriptor", "heredoc_redirect", "heredoc_start", "herestring_redirect",
        "heredoc_content", "declaration_command", "unset_command", "variable_assignment", "array",
        "binary_expression", "unary_expression", "parenthesized_expression", "ternary_expression",
        "postfix_expression", "test_operator"};
    return names.contains(type);
}

inline std::string quotedSexprText(const QString& s) {
    std::string out = "\"";
    // Works on UTF-8 bytes. Bytes of multi-byte characters never equal an ASCII character, so they
    // pass through unchanged.
    for (char c : s.toStdString()) {
        // The comma operator makes both appends part of the if, the backslash first.
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out + "\"";
}

inline void appendBashSexpr(const TsNode& n, bool ranges, bool anonymous, std::string& out) {
    // A childless word over bytes 0 to 2 prints as (word [0-2]), while an anonymous ";" at 2 to 3
    // prints as ";"[2-3], with no blank before the range.
    const std::string range =
        ranges ? "[" + std::to_string(n.startByte) + "-" + std::to_string(n.endByte) + "]" : std::string();
    if (!isNamedBashNodeType(n.type)) {
        if (!anonymous) return;
        out += ' ' + quotedSexprText(n.type) + range;
        return;
    }
    // An empty string means this is the root, which gets no leading blank.
    if (!out.empty()) out += ' ';
    out += '(' + n.type.toStdString();
    if (ranges) out += ' ' + range;
    // Children are dereferenced without a check, so the tree must not hold null pointers.
    for (const auto& c : n.children) appendBashSexpr(*c, ranges, anonymous, out);
    out += ')';
}

inline std::string bashSexpr(const TsNode* n, bool ranges = false, bool anonymous = true) {
    if (!n) return "null";
    std::string out;
    appendBashSexpr(*n, ranges, anonymous, out);
    return out;
}

}  // namespace tl::test
