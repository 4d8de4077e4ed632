/*
 * Picks an editor type for a file name by glob matching and builds the tab that shows the file
 * with it. A fixed catalog is the source of the types; the user's associations are consulted
 * first, then the catalog's own globs by rank, and the text editor takes what is left. The list of
 * available types ignores associations and priorities, so it also offers types that do not open by
 * themselves. The association functions work on a map passed in and returned, and keep no state
 * here.
 */
#include "services/coding_workspace/editor_resolver.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace tl {

namespace {

// A higher number wins. The text editor's tier is lowest, and 0 is left for values outside the
// enum.
int tier(EditorPriority p) {
    switch (p) {
    case EditorPriority::builtin: return 3;
    case EditorPriority::option: return 2;
    case EditorPriority::default_: return 1;
    }
    return 0;
}

// Uses the length of the glob as a measure of how specific it is: "photo.JPEG" matches "*.jpeg"
// and gives 6. Zero means that no glob matches, which anyGlobMatches relies on.
int longestMatchingGlob(const EditorDescriptor &d, const QString &name) {
    qsizetype longest = 0;
    for (const QString &g : d.globs)
        if (matchesEditorGlob(name, g)) longest = std::max(longest, g.size());
    return int(longest);
}

// The factor 1000 lets the tier decide before the glob length, as long as globs stay shorter than
// 1000 characters. For "a.png" the image preview gets 3 * 1000 + 5 = 3005.
int rank(const EditorDescriptor &d, const QString &name) { return tier(d.priority) * 1000 + longestMatchingGlob(d, name); }

bool anyGlobMatches(const EditorDescriptor &d, const QString &name) { return longestMatchingGlob(d, name) > 0; }

std::optional<EditorDescriptor> resolveAssociation(const EditorAssociations &associations, const QString &name) {
    std::optional<EditorDescriptor> best;
    qsizetype bestLength = -1;
    for (const auto &[glob, id] : associations) {
        if (!matchesEditorGlob(name, glob)) continue;
        const auto descriptor = EditorCatalog::byId(id);
        if (!descriptor) continue;
        // The longest glob wins whatever the map order: for "notes.md", "*.md" (4) beats "*" (1).
        // The strict comparison leaves a tie with the earlier entry. Ids unknown to the catalog
        // were skipped above, so they cannot hide a shorter glob that is usable.
        if (glob.size() > bestLength) {
            best = descriptor;
            bestLength = glob.size();
        }
    }
    return best;
}

}  // namespace

const QList<EditorDescriptor> &EditorCatalog::all() {
    // The text editor must stay first, since fallback() returns the first entry. Its empty glob
    // list keeps it out of glob matching. The order of the others is the order in which
    // available() lists them, and it settles equal ranks.
    static const QList<EditorDescriptor> catalog = {
        {EditorKind::text, QStringLiteral("workbench.editor.text"), QStringLiteral("Text Editor"), std::nullopt,
         EditorPriority::default_, {}},
        {EditorKind::image, QStringLiteral("workbench.editor.imagePreview"), QStringLiteral("Image Preview"),
         QStringLiteral("Preview"), EditorPriority::builtin,
         {"*.png", "*.jpg", "*.jpe", "*.jpeg", "*.bmp", "*.gif", "*.ico", "*.webp", "*.avif", "*.svg"}},
        {EditorKind::markdown, QStringLiteral("workbench.editor.markdownPreview"), QStringLiteral("Markdown Preview"),
         QStringLiteral("Preview"), EditorPriority::option, {"*.md", "*.markdown", "*.mdown"}},
        {EditorKind::html, QStringLiteral("workbench.editor.html"), QStringLiteral("HTML Preview"), QStringLiteral("Preview"),
         EditorPriority::option, {"*.html", "*.htm"}},
        {EditorKind::audio, QStringLiteral("workbench.editor.audio"), QStringLiteral("Audio Player"), QStringLiteral("Player"),
         EditorPriority::builtin, {"*.mp3", "*.wav", "*.ogg", "*.oga"}},
        {EditorKind::pdf, QStringLiteral("workbench.editor.pdf"), QStringLiteral("PDF Preview"), QStringLiteral("Preview"),
         EditorPriority::builtin, {"*.pdf"}},
        {EditorKind::docx, QStringLiteral("workbench.editor.docx"), QStringLiteral("Word Document"),
         QStringLiteral("Document"), EditorPriority::builtin, {"*.docx"}},
    };
    return catalog;
}

std::optional<EditorDescriptor> EditorCatalog::byId(const QString &id) {
    for (const EditorDescriptor &d : all())
        if (d.id == id) return d;
    return std::nullopt;
}

const EditorDescriptor &EditorCatalog::fallback() { return all().first(); }

bool matchesEditorGlob(const QString &name, const QString &glob) {
    if (glob == u"*") return true;
    static const QRegularExpression braces(QStringLiteral("^(.*)\\{([^}]+)\\}(.*)$"));
    // Each call expands one brace group and recurses for any others. "*.{md,txt}" is tried as
    // "*.md" and then as "*.txt". This has to come before the suffix test, which would take the
    // braces literally.
    if (const auto m = braces.match(glob); m.hasMatch()) {
        const QString prefix = m.captured(1), suffix = m.captured(3);
        for (const QString &alternative : m.captured(2).split(u','))
            if (matchesEditorGlob(name, prefix + alternative + suffix)) return true;
        return false;
    }
    // mid(1) drops the star but keeps the dot, so "*.md" matches "README.MD" but not "cmd".
    if (glob.startsWith(u"*.")) return name.toLower().endsWith(glob.mid(1).toLower());
    return name == glob;
}

EditorDescriptor EditorResolver::resolveDescriptor(const QString &name, const EditorAssociations &associations) {
    // Associations are not filtered by priority, so this is how an `option` type such as the
    // Markdown preview becomes the one a file opens with.
    if (auto chosen = resolveAssociation(associations, name)) return *chosen;
    std::optional<EditorDescriptor> best;
    for (const EditorDescriptor &d : EditorCatalog::all()) {
        // Without an association a ".md" file matches only an `option` type, which is skipped
        // here, and so it opens in the text editor.
        if (d.priority == EditorPriority::option || d.globs.isEmpty() || !anyGlobMatches(d, name)) continue;
        if (!best || rank(d, name) > rank(*best, name)) best = d;
    }
    return best ? *best : EditorCatalog::fallback();
}

// The tab id depends only on editor type and path, while the session key is new on each call. Two
// calls for the same file and type thus give tabs with equal ids and different keys.
TabItem EditorResolver::tabFor(const EditorDescriptor &descriptor, const QString &fileName, const QString &filePath) {
    const QString key = newTabSessionKey();
    const auto bearing = [&](TabKind kind) {
        return TabItem::fileBearing(kind, editorTabId(descriptor.id, filePath), filePath, fileName, key);
    };
    switch (descriptor.kind) {
    case EditorKind::image: return bearing(TabKind::image);
    case EditorKind::markdown: return bearing(TabKind::markdown);
    case EditorKind::html: return bearing(TabKind::html);
    case EditorKind::audio: return bearing(TabKind::audio);
    case EditorKind::pdf: return bearing(TabKind::pdf);
    case EditorKind::docx: return bearing(TabKind::docx);
    // Kinds without a case above become a text tab, which carries the text editor's id and not the
    // descriptor's.
    default: break;
    }
    return TabItem::file(editorTabId(QStringLiteral("workbench.editor.text"), filePath), filePath, fileName, false, key);
}

TabItem EditorResolver::resolveFile(const QString &filePath, const EditorAssociations &associations) {
    const QString name = QFileInfo(filePath).fileName();
    return tabFor(resolveDescriptor(name, associations), name, filePath);
}

QList<EditorDescriptor> EditorResolver::available(const QString &fileName) {
    QList<EditorDescriptor> out;
    const auto taken = [&out](const QString &id) {
        return std::any_of(out.begin(), out.end(), [&id](const EditorDescriptor &d) { return d.id == id; });
    };
    for (const EditorDescriptor &d : EditorCatalog::all())
        if (!d.globs.isEmpty() && anyGlobMatches(d, fileName) && !taken(d.id)) out.append(d);
    // Added last and only if absent, so the list is never empty and has the text editor once:
    // "notes.md" gives the Markdown preview, then the text editor.
    if (!taken(EditorCatalog::fallback().id)) out.append(EditorCatalog::fallback());
    return out;
}

std::optional<QString> EditorAssociation::resolve(const EditorAssociations &associations, const QString &fileName) {
    // Map order decides here, whereas resolveAssociation goes by glob length. The id is returned
    // without a look into the catalog.
    for (const auto &[glob, id] : associations)
        if (matchesEditorGlob(fileName, glob)) return id;
    return std::nullopt;
}

EditorAssociations EditorAssociation::setDefault(EditorAssociations associations, const QString &glob, const QString &id) {
    // A known glob keeps its place in the map and gets the new id; a new one goes to the end.
    // Globs are compared as text, so "*.MD" and "*.md" are separate entries.
    for (auto &entry : associations)
        if (entry.first == glob) {
            entry.second = id;
            return associations;
        }
    associations.append({glob, id});
    return associations;
}

}  // namespace tl
