/*
 * Finds the paths a parsed command would read or write and tests them against the permission
 * context. psCmdletPathConfig describes the parameters of each known cmdlet,
 * psExtractPathsFromCommand uses that table to sort arguments into paths and other values, and
 * psRunCmd validates the paths found. checkPowerShellPathConstraints runs this over the commands
 * and then over the redirections, collecting the outcome in one PsPathSlot. An ask lets the search
 * go on, because a later path may still meet a deny, which ends it.
 */
#include "utils/powershell/ps_path_validation.h"

#include <QHash>

#include "utils/fs_paths.h"
#include "utils/permissions/path_validation.h"
#include "utils/permissions/tl_permission_context.h"
#include "utils/powershell/ps_command_queries.h"
#include "utils/powershell/ps_read_only.h"

namespace tl {

namespace {

// An empty text gives an empty list, which the table uses for cmdlets without such parameters.
QStringList psWords(const char *text) { return QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts); }

// PowerShell accepts shortened parameter names, so a prefix of an entry matches: "-lit" finds
// "-literalpath". The dash counts towards the two characters, so "-l" is enough but a bare dash is
// not. A name longer than the entry does not match.
bool psMatchesParam(const QString &name, const QStringList &list) {
    for (const QString &entry : list)
        if (entry == name || (name.size() >= 2 && entry.startsWith(name))) return true;
    return false;
}

// Tells whether a colon-bound value may be something other than one literal path. "a.txt,b.txt" is
// an array, a backtick is an escape, and the other signs start an expression. The bracket counts
// only at the front, so "a[1].txt" is not complex.
bool psHasComplexColonValue(const QString &value) {
    return value.contains(u',') || value.contains(u'`') || value.contains(QLatin1String("@(")) || value.contains(u'$') ||
           value.startsWith(u'(') || value.startsWith(u'[') || value.startsWith(QLatin1String("@{"));
}

QString psUnquoteEnds(QString s) {
    if (!s.isEmpty() && (s.front() == u'\'' || s.front() == u'"')) s.remove(0, 1);
    if (!s.isEmpty() && (s.back() == u'\'' || s.back() == u'"')) s.chop(1);
    return s;
}

/// One slot for the whole check: the first ask stays, a deny overwrites and ends the check.
struct PsPathSlot {
    std::optional<BashPathResult> result;
    void ask(const QString &message, const std::optional<QString> &blocked = std::nullopt) {
        // Keeps the first message; later asks are dropped.
        if (!result) result = BashPathResult{BashPathVerdict::ask, message, blocked, {}};
    }
    void deny(const QString &message) { result = BashPathResult{BashPathVerdict::deny, message, std::nullopt, {}}; }
    bool denied() const { return result && result->verdict == BashPathVerdict::deny; }
};

// Sends the paths of one command through validation and records the worst outcome in slot. Where
// the arguments are unclear it asks but still goes through the paths it has, since one of them may
// be denied outright.
void psRunCmd(const ParsedCommandElement &element, const TlPermissionContext &context, const QString &cwd, PsPathSlot &slot) {
    const PsExtractedPaths extracted = psExtractPathsFromCommand(element);
    const QString canonical = resolveToCanonical(element.name);
    if (extracted.hasUnvalidatablePathArg)
        slot.ask(canonical + QStringLiteral(" uses a parameter or complex path expression that cannot be statically "
                                            "validated and requires manual approval"));
    // A write without a recognised target cannot be judged, so it asks. Cmdlets marked
    // optionalWrite are exempt because they may write no file at all, as with a web request that
    // has no -OutFile.
    if (extracted.operationType == PsOperationType::write && !extracted.optionalWrite && extracted.paths.isEmpty() &&
        psCmdletPathConfig().contains(canonical)) {
        slot.ask(canonical + QStringLiteral(" is a write operation but no target path could be determined; requires manual approval"));
        return;
    }
    for (const QString &path : extracted.paths) {
        // This cleaned copy serves the removal test and its message: quotes go, the tilde is
        // expanded and backslashes turn into slashes, so "C:\Windows" in quotes is tested as
        // C:/Windows. validatePath below gets the path as written.
        QString normal = FsPaths::expandTilde(psUnquoteEnds(path));
        normal.replace(u'\\', u'/');
        // Stands before validatePath so that nothing the permission context allows can lift this
        // denial.
        if (canonical == QLatin1String("remove-item") && isDangerousRemovalPath(normal)) {
            slot.deny(QStringLiteral("Remove-Item on system path '") + normal +
                      QStringLiteral("' is blocked. This path is protected from removal."));
            return;
        }
        const PathValidation check =
            validatePath(path, cwd, context,
                         extracted.operationType == PsOperationType::write ? FileOperationType::write : FileOperationType::read);
        if (check.allowed) continue;
        // Only a block that comes from a rule is a denial. Other blocks, such as a path outside
        // the working directories, become a question below, and the loop goes on to the next path.
        if (check.blockReason == BlockReasonKind::rule) {
            slot.deny(check.message.value_or(QStringLiteral("blocked by a deny rule")));
            return;
        }
        slot.ask(check.message.value_or(canonical + QStringLiteral(" in '") + check.resolvedPath +
                                         QStringLiteral("' was blocked. For security, the app may only access files in "
                                                        "the allowed working directories for this session: ") +
                                         formatDirectoryList(context.workingDirs.roots()) + u'.'),
                 check.resolvedPath);
    }
}

void psCheckRedir(const ParsedRedirection &redirection, const TlPermissionContext &context, const QString &cwd,
                  PsPathSlot &slot) {
    // None of these three writes to a file: a merge joins two streams, an empty target names
    // nothing, and a null target discards the output.
    if (redirection.isMerging || redirection.target.isEmpty() || isNullRedirectionTarget(redirection.target)) return;
    // Checked as a create, because a redirection makes the file if it does not exist.
    const PathValidation check = validatePath(redirection.target, cwd, context, FileOperationType::create);
    if (check.allowed) return;
    if (check.blockReason == BlockReasonKind::rule) {
        slot.deny(check.message.value_or(QStringLiteral("blocked by a deny rule")));
        return;
    }
    slot.ask(check.message.value_or(QStringLiteral("Output redirection to '") + check.resolvedPath +
                                     QStringLiteral("' was blocked. For security, the app may only write to files in the "
                                                    "allowed working directories for this session: ") +
                                     formatDirectoryList(context.workingDirs.roots()) + u'.'),
             check.resolvedPath);
}

}  // namespace

// Built at the first call and shared afterwards. The keys are lowercase canonical names, so look
// up with the result of resolveToCanonical. A parameter absent from its cmdlet's lists makes the
// command need approval; one put in the wrong list is worse, because a switch listed as taking a
// value would swallow the path after it.
const QHash<QString, PsCmdletPathConfig> &psCmdletPathConfig() {
    static const QHash<QString, PsCmdletPathConfig> table = [] {
        QHash<QString, PsCmdletPathConfig> t;
        const char *const standard = "-path -literalpath -pspath -lp";
        // Returns a pointer into the table so that a caller can set the rarer fields. Use it
        // before the next add, since an insertion may move the entries.
        const auto add = [&](const char *name, PsOperationType op, const char *paths, const char *switches,
                             const char *values) {
            PsCmdletPathConfig c;
            c.operationType = op;
            c.pathParams = psWords(paths);
            c.knownSwitches = psWords(switches);
            c.knownValueParams = psWords(values);
            t.insert(QString::fromLatin1(name), c);
            return &t[QString::fromLatin1(name)];
        };
        const auto W = PsOperationType::write;
        const auto R = PsOperationType::read;
        add("set-content", W, standard, "-passthru -force -whatif -confirm -usetransaction -nonewline -asbytestream",
            "-value -filter -include -exclude -credential -encoding -stream");
        add("add-content", W, standard, "-passthru -force -whatif -confirm -usetransaction -nonewline -asbytestream",
            "-value -filter -include -exclude -credential -encoding -stream");
        add("remove-item", W, standard, "-recurse -force -whatif -confirm -usetransaction",
            "-filter -include -exclude -credential -stream");
        add("clear-content", W, standard, "-force -whatif -confirm -usetransaction", "-filter -include -exclude -credential -stream");
        add("out-file", W, "-filepath -path -literalpath -pspath -lp", "-append -force -noclobber -nonewline -whatif -confirm",
            "-inputobject -encoding -width");
        add("tee-object", W, "-filepath -path -literalpath -pspath -lp", "-append", "-inputobject -variable -encoding");
        add("export-csv", W, standard,
            "-append -force -noclobber -notypeinformation -includetypeinformation -useculture -noheader -whatif -confirm",
            "-inputobject -delimiter -encoding -quotefields -usequotes");
        add("export-clixml", W, standard, "-force -noclobber -whatif -confirm", "-inputobject -depth -encoding");
        // The value of -Name is a bare name, not a path, and is checked for separators during
        // extraction.
        add("new-item", W, standard, "-force -whatif -confirm -usetransaction", "-itemtype -value -credential -type")
            ->leafOnlyPathParams = {QStringLiteral("-name")};
        // Source and destination are both path parameters of one write operation, so the source
        // too is validated as a write.
        add("copy-item", W, "-path -literalpath -pspath -lp -destination",
            "-container -force -passthru -recurse -whatif -confirm -usetransaction",
            "-filter -include -exclude -credential -fromsession -tosession");
        add("move-item", W, "-path -literalpath -pspath -lp -destination", "-force -passthru -whatif -confirm -usetransaction",
            "-filter -include -exclude -credential");
        add("rename-item", W, standard, "-force -passthru -whatif -confirm -usetransaction",
            "-newname -credential -filter -include -exclude");
        add("set-item", W, standard, "-force -passthru -whatif -confirm -usetransaction",
            "-value -credential -filter -include -exclude");
        add("get-content", R, standard, "-force -usetransaction -wait -raw -asbytestream",
            "-readcount -totalcount -tail -first -head -last -filter -include -exclude -credential -delimiter -encoding -stream");
        add("get-childitem", R, standard,
            "-recurse -force -name -usetransaction -followsymlink -directory -file -hidden -readonly -system",
            "-filter -include -exclude -depth -attributes -credential");
        add("get-item", R, standard, "-force -usetransaction", "-filter -include -exclude -credential -stream");
        add("get-itemproperty", R, standard, "-usetransaction", "-name -filter -include -exclude -credential");
        add("get-itempropertyvalue", R, standard, "-usetransaction", "-name -filter -include -exclude -credential");
        add("get-filehash", R, standard, "", "-algorithm -inputstream");
        add("get-acl", R, standard, "-audit -allcentralaccesspolicies -usetransaction", "-inputobject -filter -include -exclude");
        add("format-hex", R, standard, "-raw", "-inputobject -encoding -count -offset");
        add("test-path", R, standard, "-isvalid -usetransaction",
            "-filter -include -exclude -pathtype -credential -olderthan -newerthan");
        add("resolve-path", R, standard, "-relative -usetransaction -force", "-credential -relativebasepath");
        add("convert-path", R, standard, "-usetransaction", "");
        add("select-string", R, standard, "-simplematch -casesensitive -quiet -list -notmatch -allmatches -noemphasis -raw",
            "-inputobject -pattern -include -exclude -encoding -context -culture");
        add("set-location", R, standard, "-passthru -usetransaction", "-stackname");
        add("push-location", R, standard, "-passthru -usetransaction", "-stackname");
        // There are no path parameters, yet a positional argument would still be collected as a
        // path.
        add("pop-location", R, "", "-passthru -usetransaction", "-stackname");
        add("select-xml", R, standard, "", "-xml -content -xpath -namespace");
        add("get-winevent", R, "-path", "-force -oldest",
            "-listlog -logname -listprovider -providername -maxevents -computername -credential -filterxpath -filterxml "
            "-filterhashtable");
        // Shared by the two web cmdlets; what only the second one knows is appended to its own
        // entry.
        const char *const webSwitches =
            "-allowinsecureredirect -allowunencryptedauthentication -disablekeepalive -nobodyprogress -passthru "
            "-preservefileauthorizationmetadata -resume -skipcertificatecheck -skipheadervalidation -skiphttperrorcheck "
            "-usebasicparsing -usedefaultcredentials";
        const char *const webValues =
            "-uri -method -body -contenttype -headers -maximumredirection -maximumretrycount -proxy -proxycredential "
            "-retryintervalsec -sessionvariable -timeoutsec -token -transferencoding -useragent -websession -credential "
            "-authentication -certificate -certificatethumbprint -form -httpversion";
        // The first positional argument is the address, hence the skip of one. Without -OutFile
        // nothing is saved, hence the optional write.
        PsCmdletPathConfig *web = add("invoke-webrequest", W, "-outfile -infile", webSwitches, webValues);
        web->positionalSkip = 1;
        web->optionalWrite = true;
        PsCmdletPathConfig *rest = add("invoke-restmethod", W, "-outfile -infile", webSwitches, webValues);
        rest->knownSwitches << QStringLiteral("-followrellink");
        rest->knownValueParams << QStringLiteral("-maximumfollowrellink") << QStringLiteral("-responseheadersvariable")
                               << QStringLiteral("-statuscodevariable");
        rest->positionalSkip = 1;
        rest->optionalWrite = true;
        add("expand-archive", W, "-path -literalpath -pspath -lp -destinationpath", "-force -passthru -whatif -confirm", "");
        add("compress-archive", W, "-path -literalpath -pspath -lp -destinationpath", "-force -update -passthru -whatif -confirm",
            "-compressionlevel");
        add("set-itemproperty", W, standard, "-passthru -force -whatif -confirm -usetransaction",
            "-name -value -type -filter -include -exclude -credential -inputobject");
        add("new-itemproperty", W, standard, "-force -whatif -confirm -usetransaction",
            "-name -value -propertytype -type -filter -include -exclude -credential");
        add("remove-itemproperty", W, standard, "-force -whatif -confirm -usetransaction",
            "-name -filter -include -exclude -credential");
        add("clear-item", W, standard, "-force -whatif -confirm -usetransaction", "-filter -include -exclude -credential");
        add("export-alias", W, standard, "-append -force -noclobber -passthru -whatif -confirm",
            "-name -description -scope -as");
        return t;
    }();
    return table;
}

// Walks the arguments once, sorting each into path, other value or switch. Whatever cannot be
// judged from the text sets hasUnvalidatablePathArg instead of being ignored. A cmdlet absent from
// the table gives the default result with no paths.
PsExtractedPaths psExtractPathsFromCommand(const ParsedCommandElement &element) {
    PsExtractedPaths out;
    const auto &table = psCmdletPathConfig();
    const auto it = table.constFind(resolveToCanonical(element.name));
    if (it == table.constEnd()) return out;
    const PsCmdletPathConfig &config = *it;
    out.operationType = config.operationType;
    out.optionalWrite = config.optionalWrite;
    QStringList switches = config.knownSwitches;
    switches << QStringLiteral("-verbose") << QStringLiteral("-debug");
    QStringList values = config.knownValueParams;
    // These take a value, so the argument after one of them is consumed with it. The first two
    // common parameters are left out.
    values << commonParameters().mid(2);

    const QStringList &args = element.args;
    // The kinds have the command name in slot 0, so argument j is described at j + 1.
    const auto kindOf = [&](qsizetype j) -> std::optional<QString> {
        if (element.elementTypes && j + 1 < element.elementTypes->size()) return element.elementTypes->at(j + 1);
        return std::nullopt;
    };
    // A recorded kind outranks the spelling: a quoted "-x" is a StringConstant and therefore a
    // value, although it starts with a dash. The first character decides only where no kind is
    // recorded.
    const auto isParam = [&](qsizetype j) {
        const std::optional<QString> kind = kindOf(j);
        if (kind) return *kind == QLatin1String("Parameter");
        return !args[j].isEmpty() && isPsDashChar(args[j][0]);
    };
    const auto checkArgElementType = [&](qsizetype j) {
        const std::optional<QString> kind = kindOf(j);
        if (kind && *kind != QLatin1String("StringConstant") && *kind != QLatin1String("Parameter"))
            out.hasUnvalidatablePathArg = true;
    };
    /// The value after a parameter without a colon: the next argument when it is one.
    const auto takeNext = [&](qsizetype &j) -> std::optional<QString> {
        // Moves j onto the value so that the main loop does not meet it again as a positional
        // argument. For "-Path a.txt" j goes from 0 to 1 here and the loop continues at 2. If
        // another parameter or an empty argument follows, there is no value and j stays.
        if (j + 1 < args.size() && !args[j + 1].isEmpty() && !isParam(j + 1)) {
            ++j;
            checkArgElementType(j);
            return args[j];
        }
        return std::nullopt;
    };
    int positional = 0;
    for (qsizetype j = 0; j < args.size(); ++j) {
        if (args[j].isEmpty()) continue;
        if (!isParam(j)) {
            // Past the skipped ones, each positional argument is taken as a path, even one that is
            // really content: "Set-Content a.txt hi" yields both "a.txt" and "hi". Values consumed
            // by a parameter do not advance the counter.
            if (positional++ < config.positionalSkip) continue;
            checkArgElementType(j);
            out.paths << args[j];
            continue;
        }
        QString p = args[j];
        // PowerShell accepts several dash characters; a single form lets the name match the table.
        // "–Path:a.txt" with an en dash ends up as name "-path" and value "a.txt".
        p[0] = u'-';
        std::optional<QString> colonValue;
        const qsizetype colon = p.indexOf(u':', 1);
        if (colon >= 1) {
            colonValue = p.mid(colon + 1);
            p.truncate(colon);
        }
        const QString name = p.toLower();
        // Path parameters are tried first, so an ambiguous short form is read as a path: "-p" fits
        // both -path and -passthru, and its value gets checked.
        if (psMatchesParam(name, config.pathParams)) {
            if (colonValue) {
                if (psHasComplexColonValue(*colonValue)) out.hasUnvalidatablePathArg = true;
                else out.paths << *colonValue;
            } else if (const std::optional<QString> value = takeNext(j)) {
                out.paths << *value;
            }
        } else if (psMatchesParam(name, config.leafOnlyPathParams)) {
            std::optional<QString> value;
            if (colonValue) {
                if (psHasComplexColonValue(*colonValue)) out.hasUnvalidatablePathArg = true;
                else value = colonValue;
            } else {
                value = takeNext(j);
            }
            if (value) {
                // A bare name such as "notes.txt" is kept as a path. A separator, "." or ".."
                // could lead out of the target folder, so "..\x" asks for approval instead.
                if (value->contains(u'/') || value->contains(u'\\') || *value == QLatin1String(".") ||
                    *value == QLatin1String(".."))
                    out.hasUnvalidatablePathArg = true;
                else
                    out.paths << *value;
            }
        } else if (psMatchesParam(name, switches)) {
        } else if (psMatchesParam(name, values)) {
            // The value is not a path, but it has to be consumed or the loop would take it for
            // one. takeNext also flags a value that is not constant, such as $x.
            if (!colonValue) takeNext(j);
            else if (psHasComplexColonValue(*colonValue)) out.hasUnvalidatablePathArg = true;
        } else {
            // Whether an unknown parameter takes a value cannot be told, so approval is required.
            // A plain colon value is still collected, so that a deny can apply to it; a value in
            // the next argument is met by the loop as a positional one.
            out.hasUnvalidatablePathArg = true;
            if (colonValue && !psHasComplexColonValue(*colonValue)) out.paths << *colonValue;
        }
    }
    return out;
}

// Returns at once on a deny; otherwise the first ask found is the result. Passthrough means that
// nothing was objected to, not that the command is approved, and is also the answer for a command
// that did not parse.
BashPathResult checkPowerShellPathConstraints(const ParsedPowerShellCommand &parsed, const TlPermissionContext &context,
                                              const QString &workingDirectory) {
    if (!parsed.valid) return BashPathResult::passthrough();
    PsPathSlot slot;
    for (const ParsedStatement &s : parsed.statements) {
        QList<ParsedCommandElement> commands = s.commands;
        if (s.nestedCommands) commands += *s.nestedCommands;
        for (const ParsedCommandElement &e : commands) {
            // Expression elements have no cmdlet name or argument list from which paths could be
            // taken.
            if (e.elementType != QLatin1String("CommandAst")) continue;
            psRunCmd(e, context, workingDirectory, slot);
            if (slot.denied()) return *slot.result;
        }
    }
    // Redirections come second, so when a command and a redirection both raise a question, the
    // user sees the one about the command.
    for (const ParsedStatement &s : parsed.statements) {
        QList<ParsedRedirection> redirections = s.redirections;
        // Nested commands keep their redirections on themselves, while those of direct elements
        // are already in the statement's list.
        if (s.nestedCommands)
            for (const ParsedCommandElement &n : *s.nestedCommands)
                if (n.redirections) redirections += *n.redirections;
        for (const ParsedRedirection &r : redirections) {
            psCheckRedir(r, context, workingDirectory, slot);
            if (slot.denied()) return *slot.result;
        }
    }
    return slot.result.value_or(BashPathResult::passthrough());
}

}  // namespace tl
