'use strict';
// Corpus inputs whose tree is meant to differ from the reference grammar, each with the
// reason. The comparison test fails when one of them starts to match, so the list stays honest.
exports.knownDifferences = [
  // words and quoting
  { input: 'echo {a..e}', reason: 'a letter range is a brace_expression with word ends' },
  { input: 'echo "  $x"', reason: 'an expansion inside a string starts at its dollar sign, not at the blanks before it' },
  { input: 'echo "a $b ${c} $(d) `e` $((f))"', reason: 'expansions inside a string start at their own first character' },
  { input: 'echo "$"', reason: 'a dollar sign before the closing quote stays string_content' },
  { input: 'echo "a$"', reason: 'a dollar sign before the closing quote stays string_content' },
  { input: 'echo "$ x"', reason: 'a dollar sign before a blank is a lone $ leaf followed by string_content' },
  { input: 'echo "v$56"', reason: 'a positional parameter in a string takes one digit' },
  { input: 'echo \'a\' "b" $\'c\' $"d"', reason: 'a dollar sign before a double-quoted string makes a concatenation of $ and string' },
  { input: 'echo $"hi"', reason: 'a dollar sign before a double-quoted string makes a concatenation of $ and string' },
  { input: 'echo "$[1]"', reason: 'the old $[ ] arithmetic form is not recognised inside double quotes' },
  { input: 'echo $10', reason: 'a positional parameter takes one digit; $10 is $1 followed by 0' },
  { input: 'echo $%', reason: 'a dollar sign before a non-name character is a lone $ leaf in a concatenation' },
  { input: 'echo 16#$n', reason: 'a base prefix before a simple expansion is a plain word in a concatenation' },
  // expansions
  { input: "echo ${x##a'b'c}", reason: 'a removal pattern is split into regex, raw_string and regex segments' },
  { input: 'echo ${x/#pre/}', reason: 'the anchor of a replacement pattern is a leaf of its own after the / operator' },
  { input: 'echo ${x/%suf/new}', reason: 'the anchor of a replacement pattern is a leaf of its own after the / operator' },
  { input: 'echo ${x:1}', reason: 'the colons of a substring expansion get no leaf' },
  { input: 'echo ${x:1:2}', reason: 'the colons of a substring expansion get no leaf' },
  { input: 'echo ${x: -1}', reason: 'the colons of a substring expansion get no leaf' },
  { input: 'echo ${x:(-2)}', reason: 'the colons of a substring expansion get no leaf' },
  { input: 'echo "${str:0:5}" "${str: -3}"', reason: 'the colons of a substring expansion get no leaf' },
  { input: 'echo ${x@Q}', reason: 'the letters of a transformation get no node' },
  { input: 'echo ${x/a/$(id)z}', reason: 'a replacement made of a substitution and a word puts both directly in the expansion' },
  // compound commands
  { input: '(( x = y ? 1 : 2 ))', reason: 'the condition of ?: takes every binary operator, assignment included' },
  { input: 'case $x in a|b) echo ab;; *) echo other;; esac', reason: 'a plain case pattern without glob characters is a word' },
  { input: 'case $x in *.txt) echo text;; *.md|*.rst) echo doc;; esac', reason: 'a case pattern holding * or ? is an extglob_pattern' },
  { input: 'case $x in x86_64) a;; aarch64|arm64) b;; esac', reason: 'a case pattern without glob characters is a word, whatever letters, digits or _ it holds' },
  { input: 'case $x in [0-9]) d;; esac', reason: 'a case pattern holding [ is read as a word, here a concatenation' },
  { input: 'case $1 in -h|--help) usage;; -v) verbose=1;; *) break;; esac', reason: 'an option-like pattern (-h) is an extglob_pattern, --help a word' },
  { input: 'if a\nthen\n  b\nelse\n  c\nfi\n', reason: 'an else clause ends at its last statement, not after the line feed' },
  // redirects and heredocs
  { input: 'cat <<-EOF\n\tindented\n\tEOF\n', reason: 'a <<- body runs from the start of its first line to the start of the terminator line, tabs included' },
  { input: 'cat <<EOF | wc -l\none\ntwo\nEOF\n', reason: 'the pipeline after a heredoc operator starts at its first command' },
  { input: 'cat <<EOF\n${name} and `date` and $((1+1))\nEOF\n', reason: 'backquotes and $(( )) are substitutions inside an unquoted heredoc body' },
  { input: 'cat <<EOF && echo ok\nbody\nEOF\n', reason: 'the && after a heredoc operator is stepped over without a leaf' },
  { input: "python3 - <<'PY'\nprint(\"hi\")\nPY\n", reason: 'the argument - before a heredoc is kept as a word of the command' },
  { input: 'cat > conf <<EOF\nhome=$HOME\nuser=${USER}\nEOF\n', reason: 'a simple command with a heredoc lists the heredoc redirect before its other trailing redirects' },
  { input: 'cat > file.txt <<EOF\ncontent\nEOF\n', reason: 'a simple command with a heredoc lists the heredoc redirect before its other trailing redirects' },
  { input: 'while read x; do echo $x; done <<EOF\na\nb\nEOF\necho next\n', reason: 'a heredoc after a compound command has its body skipped, not attached' },
  // assignments and declarations
  { input: 'X=1 > f', reason: 'assignments with redirects and no name form a command without a command_name' },
  { input: 'readonly 9x', reason: 'a declaration operand that does not start with a letter or _ is a word' },
  { input: 'unsetenv X', reason: 'the unsetenv keyword is a leaf of type unset' },
  { input: 'declare 5', reason: 'a numeric declaration operand is a word' },
  // arithmetic
  { input: '(( 2 ** 3 ** 2 ))', reason: '** is right-associative' },
  { input: '(( a = b = c ))', reason: 'assignment is right-associative' },
  { input: '(( a ? b : c ? d : e ))', reason: 'conditionals nest to the right' },
  { input: '(( x = 0x1F ))', reason: 'a hexadecimal literal is one number' },
  { input: '(( x += 2, y -= 3 ))', reason: 'the comma between arithmetic expressions gets no node' },
  { input: '(( a[i+1] ))', reason: 'an arithmetic subscript holds a parsed expression' },
  // test expressions
  { input: '[[ $a != *.txt ]]', reason: 'the right side of != inside [[ ]] is a pattern' },
  { input: '[[ $x = y ]]', reason: 'the right side of = inside [[ ]] is a regex leaf' },
  { input: '[[ $x == a${y}b ]]', reason: 'a pattern with an expansion between literal parts gives pattern, expansion, pattern' },
  { input: 'test a = b', reason: 'a lone = argument is wrapped in an ERROR node' },
];
