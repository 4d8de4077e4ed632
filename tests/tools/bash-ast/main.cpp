// bash-ast: prints the syntax tree of each input command as one S-expression line, in the
// notation of the reference printer in tests/utils/bash/oracle/oracle.js.
#include "utils/bash/bash_ast.h"
#include "utils/bash/bash_sexpr.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// Printed to standard output when asked for, and to standard error after an unknown option, so
// that it does not mix with trees that another program reads.
const char* kHelp =
    "Usage: bash-ast [options] [FILE]\n"
    "\n"
    "Parses bash commands and prints one S-expression line per command:\n"
    "  (type child child ...)   for every named node, nested as in the tree\n"
    "  null                     when the parse returns no tree (budget exceeded)\n"
    "\n"
    "Input is FILE, or standard input when FILE is absent or \"-\".\n"
    "\n"
    "Options:\n"
    "  -0            commands are separated by NUL bytes instead of line feeds\n"
    "                (needed for commands that span lines, such as heredocs)\n"
    "  --ranges      print each node's UTF-8 byte range as [start-end] after its type\n"
    "  --anonymous   also print anonymous leaves (operators, keywords) as quoted text\n"
    "  -h, --help    show this help\n";

}  // namespace

// Returns 0 on success or help, 1 when the file cannot be read and 2 for an unknown option.
int main(int argc, char** argv) {
    bool nul = false, ranges = false, anonymous = false;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "-0")) nul = true;
        else if (!std::strcmp(a, "--ranges")) ranges = true;
        else if (!std::strcmp(a, "--anonymous")) anonymous = true;
        else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            std::fputs(kHelp, stdout);
            // A lone "-" is no option; it falls through and is kept as the file name that means
            // standard input.
            return 0;
        } else if (a[0] == '-' && a[1] != '\0') {
            std::fprintf(stderr, "bash-ast: unknown option %s\n\n%s", a, kHelp);
            return 2;
        } else {
            file = a;
        }
    }
    std::string data;
    if (file.empty() || file == "-") {
        // Reads raw characters without skipping white space, so line feeds and NUL bytes reach the
        // splitting below.
        data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        QFile f(QString::fromStdString(file));
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "bash-ast: cannot read %s\n", file.c_str());
            return 1;
        }
        data = f.readAll().toStdString();
    }
    const char sep = nul ? '\0' : '\n';
    size_t start = 0;
    // A separator at the very end adds no command: "a\nb\n" has 4 bytes, starts at 0 and 2, then
    // stops at 4. An empty line in between is still parsed and printed, which keeps output and
    // input lines in step.
    while (start < data.size()) {
        size_t end = data.find(sep, start);
        // The last command may lack a separator; it then runs to the end of the data.
        if (end == std::string::npos) end = data.size();
        const QString cmd = QString::fromUtf8(data.data() + start, qsizetype(end - start));
        const auto root = tl::parseBashSource(cmd);
        // The root may be null when parsing gives up, and is passed on as it is so that the
        // printer can write "null".
        const std::string line = tl::test::bashSexpr(root.get(), ranges, anonymous);
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        start = end + 1;
    }
    return 0;
}
