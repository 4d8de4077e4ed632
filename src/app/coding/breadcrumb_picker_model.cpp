/*
 * Presents one directory level, or the project's roots, as a flat list over a tree of owned nodes,
 * and answers the taps and keys that act on it. load() fills the top level and picks the
 * highlighted path; expand() adds deeper levels the first time a folder opens. _rows holds
 * pointers into that tree in display order, so a step that changes nodes, folding or highlight has
 * to end in rebuild(), which publishes them again. The highlight is kept as a path, not a row
 * number, so it stays on its entry when rows move.
 */
#include "app/coding/breadcrumb_picker_model.h"

#include <QFileInfo>

#include <functional>

#include "app/coding/coding_workspace.h"
#include "app/engine_contexts.h"
#include "services/coding_workspace/seti_icon_registry.h"
#include "utils/log.h"

namespace tl {

BreadcrumbPickerModel::BreadcrumbPickerModel(QObject *parent) : QAbstractListModel(parent) {}
BreadcrumbPickerModel::~BreadcrumbPickerModel() = default;

// The list is flat: a valid parent has no rows, and nesting shows only through DepthRole.
int BreadcrumbPickerModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QHash<int, QByteArray> BreadcrumbPickerModel::roleNames() const {
    return {{PathRole, "path"},           {NameRole, "name"},          {IsDirectoryRole, "isDirectory"},
            {DepthRole, "depth"},         {ExpandedRole, "expanded"},  {HighlightedRole, "highlighted"},
            {ChangeLetterRole, "changeLetter"}, {ChangeColorRole, "changeColor"}, {DeletedRole, "deleted"},
            {IconGlyphRole, "iconGlyph"}, {IconColorRole, "iconColor"}};
}

QVariant BreadcrumbPickerModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(_rows.size())) return {};
    const Node &n = *_rows[size_t(index.row())];
    // A folder counts as unchanged even if its path is in _changes, so the change roles below give
    // it an empty letter, the plain colour and false.
    const auto change = [&]() -> std::optional<FileChangeType> {
        if (n.entry.isDirectory || !_changes.contains(n.entry.path)) return std::nullopt;
        return _changes.value(n.entry.path);
    }();
    switch (role) {
    case PathRole: return n.entry.path;
    case NameRole: return n.entry.name;
    case IsDirectoryRole: return n.entry.isDirectory;
    case DepthRole: return n.depth;
    case ExpandedRole: return n.expanded;
    case HighlightedRole: return _focusedPath == n.entry.path;
    case ChangeLetterRole:
        if (!change) return QString();
        return *change == FileChangeType::added ? QStringLiteral("A") : *change == FileChangeType::deleted ? QStringLiteral("D") : QStringLiteral("M");
    case ChangeColorRole:
        if (!change) return QStringLiteral("#4E5067");
        return *change == FileChangeType::added ? QStringLiteral("#587C0C") : *change == FileChangeType::deleted ? QStringLiteral("#AD0707") : QStringLiteral("#895503");
    // An empty optional equals no change type, so an unchanged row answers false.
    case DeletedRole: return change == FileChangeType::deleted;
    case IconGlyphRole:
    case IconColorRole: {
        SetiIconDef icon = SetiIconRegistry::folderIcon();
        if (!n.entry.isDirectory) {
            SetiIconRegistry::init();
            icon = SetiIconRegistry::instance()->iconForFile(n.entry.name);
        }
        return role == IconGlyphRole ? QVariant(icon.glyph) : QVariant(icon.color.value_or(SetiIconRegistry::neutralColor()).name());
    }
    }
    return {};
}

void BreadcrumbPickerModel::load(const QString &segmentPath, const QString &segmentKind, const QStringList &roots) {
    // A kind text other than these two counts as a file. Folder and file then load alike; only a
    // root folder is treated differently.
    const BreadcrumbKind kind = segmentKind == QLatin1String("rootFolder") ? BreadcrumbKind::rootFolder
                                : segmentKind == QLatin1String("folder")   ? BreadcrumbKind::folder
                                                                           : BreadcrumbKind::file;
    // The change letters are those the explorer of this window's workspace shows.
    CodingWorkspace *workspace = engineContextFor<CodingWorkspace>(this);
    load(BreadcrumbSegment{segmentPath, QFileInfo(segmentPath).fileName(), kind}, roots,
         workspace ? workspace->fileChanges().state() : QList<FileChange>());
}

void BreadcrumbPickerModel::load(const BreadcrumbSegment &segment, const QStringList &roots, const QList<FileChange> &changes) {
    _changes.clear();
    // If a path occurs twice in the list, the later change replaces the earlier one.
    for (const FileChange &c : changes) _changes.insert(c.path, c.type);
    QList<BreadcrumbEntry> entries;
    if (segment.kind == BreadcrumbKind::rootFolder) {
        for (const QString &r : roots)
            if (!r.isEmpty()) entries << BreadcrumbEntry{r, QFileInfo(r).fileName(), true};
    } else {
        try {
            // Lists the directory that holds the segment, so its siblings appear too: for
            // /a/b/c.txt that is /a/b, and for the folder /a/b it is /a.
            entries = listBreadcrumbDirectory(QFileInfo(segment.path).path());
        } catch (const std::exception &e) {
            // The picker keeps its empty loading look until it is closed.
            logLine(QStringLiteral("[breadcrumbs] listing failed: %1").arg(QString::fromUtf8(e.what())));
            return;
        }
    }
    // This frees the nodes that _rows still points at, so nothing may read _rows until rebuild()
    // at the end has replaced it.
    _nodes.clear();
    for (const BreadcrumbEntry &e : std::as_const(entries)) _nodes.push_back(std::make_unique<Node>(Node{e, 0, false, false, {}}));
    _loaded = true;
    // The segment itself is highlighted if the listing holds it, otherwise the first row; an empty
    // listing leaves no highlight.
    _focusedPath.reset();
    for (const auto &n : _nodes)
        if (n->entry.path == segment.path) _focusedPath = segment.path;
    if (!_focusedPath && !_nodes.empty()) _focusedPath = _nodes.front()->entry.path;
    rebuild();
}

// Walks depth first, a folder before its children, so the first child of an open folder is the
// very next row; key() relies on that. With a open and holding x, followed by b, the result is a,
// x, b. Folders inside a folded one are skipped but keep their own expanded flag, so they come
// back as they were.
std::vector<BreadcrumbPickerModel::Node *> BreadcrumbPickerModel::visible() const {
    std::vector<Node *> out;
    const std::function<void(const std::vector<std::unique_ptr<Node>> &)> walk = [&](const auto &nodes) {
        for (const auto &n : nodes) {
            out.push_back(n.get());
            if (n->expanded && n->children) walk(*n->children);
        }
    };
    walk(_nodes);
    return out;
}

// Nodes hold no link to their parent, so this searches down from the top, folded branches
// included. A top-level node yields nullptr.
BreadcrumbPickerModel::Node *BreadcrumbPickerModel::parentOf(const Node *node) const {
    const std::function<Node *(const std::vector<std::unique_ptr<Node>> &)> search = [&](const auto &nodes) -> Node * {
        for (const auto &n : nodes) {
            if (!n->children) continue;
            for (const auto &c : *n->children)
                if (c.get() == node) return n.get();
            if (Node *found = search(*n->children)) return found;
        }
        return nullptr;
    };
    return search(_nodes);
}

// Searches the published _rows, so its answer is current only after rebuild(). Without a highlight
// nothing matches and the result is -1.
int BreadcrumbPickerModel::focusedRow() const {
    for (size_t i = 0; i < _rows.size(); ++i)
        if (_rows[i]->entry.path == _focusedPath) return int(i);
    return -1;
}

// A full reset makes views read the roles again, which is needed even when only the highlight
// moved. Node pointers held by callers stay valid, because _nodes owns the nodes and is not
// touched here.
void BreadcrumbPickerModel::rebuild() {
    beginResetModel();
    _rows = visible();
    endResetModel();
    Q_EMIT changed();
}

// The row must be the node's place among the visible rows. Moving the highlight folds nothing, so
// the number still holds after rebuild(), and the scroll request goes out last so that it meets
// the new rows.
void BreadcrumbPickerModel::highlight(Node *node, int row) {
    _focusedPath = node->entry.path;
    rebuild();
    Q_EMIT ensureVisible(row);
}

// Rows out of range are ignored. The node is fetched before rebuild() replaces _rows, and a folder
// is then rebuilt a second time by activate().
void BreadcrumbPickerModel::tap(int row) {
    if (row < 0 || row >= int(_rows.size())) return;
    Node *node = _rows[size_t(row)];
    _focusedPath = node->entry.path;
    rebuild();
    activate(node);
}

void BreadcrumbPickerModel::activate(Node *node) {
    if (!node->entry.isDirectory) Q_EMIT fileChosen(node->entry.path);
    else if (node->expanded) collapse(node);
    else expand(node);
}

void BreadcrumbPickerModel::expand(Node *node) {
    if (!node->entry.isDirectory) return;
    // A folder is listed only on its first opening. An empty directory still gets a children
    // vector, so later openings just set the flag.
    if (!node->children && !node->loading) {
        node->loading = true;
        node->expanded = true;
        try {
            std::vector<std::unique_ptr<Node>> children;
            for (const BreadcrumbEntry &e : listBreadcrumbDirectory(node->entry.path))
                children.push_back(std::make_unique<Node>(Node{e, node->depth + 1, false, false, {}}));
            // Assigned only once the whole level is built, so a listing that throws leaves
            // children unset instead of half filled.
            node->children = std::move(children);
            node->loading = false;
        } catch (const std::exception &) {
            // Stays unfolded and loading, with no rows, and is not listed again.
        }
    } else {
        node->expanded = true;
    }
    rebuild();
}

// The children are kept, so opening the folder again needs no new listing.
void BreadcrumbPickerModel::collapse(Node *node) {
    node->expanded = false;
    rebuild();
}

void BreadcrumbPickerModel::moveFocus(int step) {
    const std::vector<Node *> rows = visible();
    if (rows.empty()) return;
    const int current = focusedRow();
    // Without a highlight, either arrow goes to the first row. The ends do not wrap: with 5 rows
    // and index 4, a step of +1 gives 5, which is clamped back to 4.
    const int target = current < 0 ? 0 : std::clamp(current + step, 0, int(rows.size()) - 1);
    highlight(rows[size_t(target)], target);
}

// Returns true for a key it knows even when nothing moves, such as Right on a file, so the caller
// treats the press as consumed.
bool BreadcrumbPickerModel::key(int key, int modifiers) {
    const int current = focusedRow();
    Node *node = current >= 0 ? _rows[size_t(current)] : nullptr;
    const bool ctrl = modifiers & Qt::ControlModifier;
    switch (key) {
    case Qt::Key_Escape: Q_EMIT closeRequested(); return true;
    case Qt::Key_Down: moveFocus(+1); return true;
    case Qt::Key_Up: moveFocus(-1); return true;
    case Qt::Key_Right:
        if (ctrl) {
            Q_EMIT navigateRequested(+1);
        } else if (node && node->entry.isDirectory) {
            // The first press unfolds the folder, the next one steps onto its first child at
            // current + 1. With no children the highlight stays.
            if (!node->expanded) expand(node);
            else if (node->children && !node->children->empty()) highlight(node->children->front().get(), current + 1);
        }
        return true;
    case Qt::Key_Left:
        if (ctrl) {
            Q_EMIT navigateRequested(-1);
        } else if (node && node->entry.isDirectory && node->expanded) {
            collapse(node);
        } else if (node) {
            if (Node *parent = parentOf(node)) {
                // The highlighted row is visible, so its parent is too, and find() gives a real
                // row.
                const std::vector<Node *> rows = visible();
                highlight(parent, int(std::find(rows.begin(), rows.end(), parent) - rows.begin()));
            }
        }
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (node) activate(node);
        return true;
    case Qt::Key_Home:
        if (!_rows.empty()) highlight(_rows.front(), 0);
        return true;
    case Qt::Key_End:
        if (!_rows.empty()) highlight(_rows.back(), int(_rows.size()) - 1);
        return true;
    default: return false;
    }
}

}  // namespace tl
