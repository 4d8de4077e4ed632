/*
 * Holds the list of permitted type names and the normalisation that brings a written type name
 * into the list's form. A caller normalises first and then looks the result up in the set, which
 * compares exact text. Short names and full names are separate entries, so "int" and
 * "system.int32" are each found only because both are listed.
 */
#include "utils/powershell/ps_clm_types.h"

#include <QStringList>

namespace tl {

// The name is expected without enclosing brackets: "[int]" would be cut at its first bracket and
// come back empty.
QString normalizeTypeName(const QString &name) {
    QString n = name.toLower();
    // The array suffix goes first, so that generic arguments in front of it end the text.
    // "Dictionary[string,int][]" becomes "dictionary[string,int]" and then "dictionary"; "int[][]"
    // loses one suffix here and the other in the cut below.
    if (n.endsWith(QLatin1String("[]"))) n.chop(2);
    if (n.endsWith(u']')) {
        const qsizetype open = n.indexOf(u'[');
        if (open >= 0) n.truncate(open);
    }
    // Trimming comes last because the cut can expose a blank, as in "List [int]", which leaves
    // "list ".
    return n.trimmed();
}

const QSet<QString> &clmAllowedTypes() {
    // Built once on the first call; the returned reference stays valid until the program's static
    // objects are destroyed.
    static const QSet<QString> types = [] {
        // Entries must be lower case, since normalised names are. Each piece but the last ends
        // with a blank; without it the last name of one piece and the first of the next would fuse
        // into one.
        const QString all = QStringLiteral(
            "alias allowemptycollection allowemptystring allownull argumentcompleter argumentcompletions array bigint "
            "bool byte char cimclass cimconverter ciminstance cimtype cmdletbinding cultureinfo datetime decimal double "
            "dsclocalconfigurationmanager dscproperty dscresource experimentaction experimental experimentalfeature "
            "float guid hashtable int int16 int32 int64 ipaddress ipendpoint long mailaddress norunspaceaffinity "
            "nullstring objectsecurity ordered outputtype parameter physicaladdress pscredential pscustomobject "
            "psdefaultvalue pslistmodifier psobject psprimitivedictionary pstypenameattribute ref regex sbyte "
            "securestring semver short single string supportswildcards switch timespan uint uint16 uint32 uint64 ulong "
            "uri ushort validatecount validatedrive validatelength validatenotnull validatenotnullorempty "
            "validatenotnullorwhitespace validatepattern validaterange validatescript validateset validatetrusteddata "
            "validateuserdrive version void wildcardpattern x500distinguishedname x509certificate xml system.array "
            "system.boolean system.byte system.char system.datetime system.decimal system.double system.guid "
            "system.int16 system.int32 system.int64 system.numerics.biginteger system.sbyte system.single system.string "
            "system.timespan system.uint16 system.uint32 system.uint64 system.uri system.version system.void "
            "system.collections.hashtable system.text.regularexpressions.regex system.globalization.cultureinfo "
            "system.net.ipaddress system.net.ipendpoint system.net.mail.mailaddress "
            "system.net.networkinformation.physicaladdress system.security.securestring "
            "system.security.cryptography.x509certificates.x509certificate "
            "system.security.cryptography.x509certificates.x500distinguishedname system.xml.xmldocument "
            "system.management.automation.pscredential system.management.automation.pscustomobject "
            "system.management.automation.pslistmodifier system.management.automation.psobject "
            "system.management.automation.psprimitivedictionary system.management.automation.psreference "
            "system.management.automation.semanticversion system.management.automation.switchparameter "
            "system.management.automation.wildcardpattern system.management.automation.language.nullstring "
            "microsoft.management.infrastructure.cimclass microsoft.management.infrastructure.cimconverter "
            "microsoft.management.infrastructure.ciminstance microsoft.management.infrastructure.cimtype "
            "system.collections.specialized.ordereddictionary system.security.accesscontrol.objectsecurity object "
            "system.object microsoft.powershell.commands.modulespecification");
        // Skipping empty parts keeps the empty string out of the set even if two blanks meet, so
        // an empty type name is not found.
        const QStringList list = all.split(u' ', Qt::SkipEmptyParts);
        return QSet<QString>(list.begin(), list.end());
    }();
    return types;
}

}  // namespace tl
