/*
 * Turns the row of open tabs into JSON text and back, and ties that text to the active project. A
 * project change starts hydrate, which reads the stored text, parses it and installs the result
 * with saving muted; a later change of the tabs goes through persist, which writes the whole row
 * again. The reader checks the structure strictly and throws TlError on a breach, which hydrate
 * turns into an empty row. Both directions share one serializer table, and both reach the disk
 * side through stateStore.
 */
#include "services/coding_workspace/editor_part_state.h"

#include <QFileInfo>

#include "services/settings_sync/detached_task.h"
#include "services/workspace_state/workspace_state_store.h"
#include "utils/errors.h"
#include "utils/json_parse.h"
#include "utils/log.h"

namespace tl {

namespace {

const QString kStateKey = QStringLiteral("editorpart.state");

/// The tab kinds that are stored, in the order they are consulted, with their editor type ids.
struct TabSerializer {
    TabKind kind;
    // Written into the stored text and matched on load, so changing one makes already stored tabs
    // of that kind get skipped.
    const char *typeId;
};
constexpr TabSerializer kSerializers[] = {
    {TabKind::file, "workbench.editor.text"},     {TabKind::image, "workbench.editor.imagePreview"},
    {TabKind::markdown, "workbench.editor.markdownPreview"}, {TabKind::audio, "workbench.editor.audio"},
    {TabKind::pdf, "workbench.editor.pdf"},       {TabKind::web, "workbench.editor.web"},
};

const TabSerializer *serializerFor(TabKind kind) {
    for (const TabSerializer &s : kSerializers)
        if (s.kind == kind) return &s;
    return nullptr;
}

const TabSerializer *serializerFor(const QString &typeId) {
    for (const TabSerializer &s : kSerializers)
        if (typeId == QLatin1String(s.typeId)) return &s;
    return nullptr;
}

QString resourceOf(const TabItem &tab) { return tab.kind == TabKind::web ? tab.url : tab.filePath; }
QString nameOf(const TabItem &tab) { return tab.kind == TabKind::web ? tab.title : tab.fileName; }

// The tab id is derived from type and resource, so it comes out the same on every load, while the
// session key is new each time.
TabItem build(const TabSerializer &s, const QString &resource, const QString &name) {
    const QString id = editorTabId(QLatin1String(s.typeId), resource);
    switch (s.kind) {
    case TabKind::file: return TabItem::file(id, resource, name, false, newTabSessionKey());
    case TabKind::web: return TabItem::web(id, resource, name, newTabSessionKey());
    default: return TabItem::fileBearing(s.kind, id, resource, name, newTabSessionKey());
    }
}

[[noreturn]] void fail(const char *what) { throw TlError(QStringLiteral("Bad editor part state: %1").arg(QLatin1String(what))); }

// The reference points into the given object, which must outlive it.
const Json &field(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end()) fail(key);
    return *it;
}
const Json *optionalField(const Json &object, const char *key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
const Json &objectField(const Json &object, const char *key) {
    const Json &v = field(object, key);
    if (!v.is_object()) fail(key);
    return v;
}
// A number written with a fraction, such as 1.0, is not an integer here and fails.
qint64 integerOf(const Json &v, const char *key) {
    if (!v.is_number_integer()) fail(key);
    return v.get<qint64>();
}
QString stringOf(const Json &v, const char *key) {
    if (!v.is_string()) fail(key);
    return QString::fromStdString(v.get<std::string>());
}
QList<qint64> integersOf(const Json &v, const char *key) {
    if (!v.is_array()) fail(key);
    QList<qint64> out;
    for (const Json &e : v) out << integerOf(e, key);
    return out;
}
// An absent key passes, but a key present with null fails, since null does not satisfy the type
// test.
void checkOptional(const Json &object, const char *key, bool (Json::*is)() const noexcept) {
    if (const Json *v = optionalField(object, key); v && !((*v).*is)()) fail(key);
}

/// A group read by the read rules: its editors and the two positions taken from it.
struct Group {
    qint64 id = 0;
    Json editors;
    // Only the first entry is used, as the active position.
    QList<qint64> mru;
    // Counts positions among the stored editors, before those of unknown type are skipped.
    std::optional<qint64> preview;
};

Group readGroup(const Json &g) {
    if (!g.is_object()) fail("group");
    Group out;
    out.id = integerOf(field(g, "id"), "id");
    checkOptional(g, "locked", &Json::is_boolean);
    out.editors = field(g, "editors");
    if (!out.editors.is_array()) fail("editors");
    // Checked for every editor, including those later skipped: deserializeOpenTabs reads "id" and
    // "value" from a const object without checking again.
    for (const Json &e : out.editors) {
        if (!e.is_object()) fail("editor");
        stringOf(field(e, "id"), "id");
        stringOf(field(e, "value"), "value");
    }
    out.mru = integersOf(field(g, "mru"), "mru");
    if (const Json *p = optionalField(g, "preview")) out.preview = integerOf(*p, "preview");
    // Validated and then dropped, as "locked" is; neither reaches the restored state.
    if (const Json *s = optionalField(g, "sticky")) integerOf(*s, "sticky");
    return out;
}

/// The groups of a grid node, depth first.
void collectGroups(const Json &node, QList<Group> &out) {
    if (!node.is_object()) fail("node");
    const QString type = stringOf(field(node, "type"), "type");
    checkOptional(node, "size", &Json::is_number);
    if (type == QLatin1String("leaf")) {
        out << readGroup(objectField(node, "data"));
        return;
    }
    // A node of any type other than "leaf" is taken as a branch whose "data" is an array of nodes.
    // Children are visited in order, which decides the first group that deserializeOpenTabs falls
    // back to.
    const Json &children = field(node, "data");
    if (!children.is_array()) fail("data");
    for (const Json &child : children) collectGroups(child, out);
}

// The value is JSON text held inside a JSON string, so it needs a parse of its own. Without a
// name, the last path component serves: "/a/b.txt" gives "b.txt".
TabItem deserializeEditor(const TabSerializer &s, const QString &value) {
    const Json v = parseJsonOrThrow(value);
    if (!v.is_object()) fail("value");
    const QString resource = stringOf(field(v, "resource"), "resource");
    const Json *name = optionalField(v, "name");
    return build(s, resource, name ? stringOf(*name, "name") : QFileInfo(resource).fileName());
}

}  // namespace

QString serializeOpenTabs(const OpenTabsState &state) {
    Json editors = Json::array();
    // Stays 0 when the active tab has no serializer, so the first stored tab becomes active on the
    // next load.
    int activePosition = 0;
    std::optional<int> previewPosition;
    for (int i = 0; i < state.tabs.size(); ++i) {
        const TabItem &tab = state.tabs[i];
        const TabSerializer *s = serializerFor(tab.kind);
        if (!s) continue;
        // Positions count stored editors, not tabs. With a file, an HTML tab and an image open and
        // the image active, i is 2 but the position is 1, and "mru" becomes [1].
        const int position = int(editors.size());
        if (i == state.activeIndex) activePosition = position;
        Json value;
        value["resource"] = resourceOf(tab);
        value["name"] = nameOf(tab);
        editors.push_back(Json{{"id", s->typeId}, {"value", value.dump()}});
        if (state.isPreview(tab)) previewPosition = position;
    }
    const Json mru = editors.empty() ? Json::array() : Json::array({activePosition});
    // The group id must equal the "activeGroup" written below, by which the reader picks its
    // group.
    Json group{{"id", 0}, {"editors", std::move(editors)}, {"mru", mru}};
    if (previewPosition) group["preview"] = *previewPosition;
    Json grid{{"root", Json{{"type", "leaf"}, {"data", std::move(group)}, {"size", 0.0}}},
              {"orientation", "horizontal"},
              {"width", 0.0},
              {"height", 0.0}};
    Json part{{"serializedGrid", std::move(grid)}, {"activeGroup", 0}, {"mostRecentActiveGroups", Json::array({0})}};
    return QString::fromStdString(part.dump());
}

OpenTabsState deserializeOpenTabs(const QString &text) {
    Json part;
    try {
        part = parseJsonOrThrow(text);
    } catch (const JsonParseError &e) {
        throw TlError(QString::fromUtf8(e.what()));
    }
    if (!part.is_object()) fail("state");
    const Json &grid = objectField(part, "serializedGrid");
    const qint64 activeGroup = integerOf(field(part, "activeGroup"), "activeGroup");
    if (const Json *m = optionalField(part, "mostRecentActiveGroups")) integersOf(*m, "mostRecentActiveGroups");
    checkOptional(grid, "orientation", &Json::is_string);
    checkOptional(grid, "width", &Json::is_number);
    checkOptional(grid, "height", &Json::is_number);
    QList<Group> groups;
    collectGroups(objectField(grid, "root"), groups);
    // A branch without children is valid and yields no group, hence an empty row.
    if (groups.isEmpty()) return {};

    // The first group stands in when no group carries the active id. Tabs of the other groups are
    // not restored.
    const Group *group = &groups.first();
    for (const Group &g : groups)
        if (g.id == activeGroup) {
            group = &g;
            break;
        }

    OpenTabsState state;
    for (qsizetype j = 0; j < qsizetype(group->editors.size()); ++j) {
        const Json &e = group->editors[j];
        const TabSerializer *s = serializerFor(QString::fromStdString(e["id"].get<std::string>()));
        if (!s) continue;
        TabItem tab;
        try {
            tab = deserializeEditor(*s, QString::fromStdString(e["value"].get<std::string>()));
        } catch (const JsonParseError &err) {
            throw TlError(QString::fromUtf8(err.what()));
        }
        // An absent preview equals no position. If the preview editor was skipped, no tab is
        // marked as preview.
        if (group->preview == j) state.previewTabId = tab.id;
        state.tabs << tab;
    }
    // Also keeps the upper bound of the clamp below from becoming -1.
    if (state.tabs.isEmpty()) return {};
    // "mru" counts positions among the restored tabs, even when skipped editors shifted them.
    const qint64 first = group->mru.isEmpty() ? 0 : group->mru.first();
    // With three tabs, a stored 5 becomes 2 and a negative position becomes 0.
    state.activeIndex = int(std::clamp<qint64>(first, 0, state.tabs.size() - 1));
    return state;
}

// The notifier is held by reference and must outlive this object. Saving starts muted, so changes
// made before the first installQuietly are not written.
EditorPartPersistence::EditorPartPersistence(OpenTabsNotifier &tabs, QObject *parent) : QObject(parent), _tabs(tabs) {
    connect(&_tabs, &OpenTabsNotifier::stateChanged, this, [this] {
        if (!_suppressed) persist();
    });
}

EditorPartPersistence::~EditorPartPersistence() {
    if (_store) _store->dispose();
}

void EditorPartPersistence::onActiveProjectChanged(const std::optional<EditorPartProject> &next) {
    const std::optional<EditorPartProject> previous = _project;
    if (previous == next) return;
    _project = next;
    // Without a project the tabs stay as they are, and persist returns early until a project is
    // set.
    if (!next) return;
    if (!previous) {
        startDetached(hydrate(), QStringLiteral("[editorpart]"));
        return;
    }
    // Another project (or another user's view of it) starts from an empty row; the same project
    // with another folder keeps its tabs until the folder's own arrive.
    if (previous->projectId != next->projectId || previous->userId != next->userId) installQuietly(OpenTabsState{});
    startDetached(hydrate(), QStringLiteral("[editorpart]"));
}

QCoro::Task<void> EditorPartPersistence::hydrate() {
    if (!_project || _project->rootPath.isEmpty()) co_return;
    // Marks older loads as outdated: if load 1 is still waiting when load 2 starts, load 1
    // resumes, finds the generation at 2 and installs nothing.
    const int generation = ++_loadGeneration;
    QPointer<EditorPartPersistence> self(this);
    std::optional<QString> stored;
    try {
        stored = co_await stateStore().getString(kStateKey);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[editorpart] load failed: %1").arg(QString::fromUtf8(e.what())));
    }
    // The object may have been destroyed during the wait, so self is tested before any member is
    // read.
    if (!self || generation != _loadGeneration) co_return;
    // Stays empty when nothing was stored or the load failed, and is installed all the same,
    // replacing whatever row was showing.
    OpenTabsState next;
    if (stored) {
        try {
            next = deserializeOpenTabs(*stored);
        } catch (const std::exception &) {
            next = {};  // a bad stored text is replaced by the next save
        }
    }
    installQuietly(std::move(next));
}

// The flag is lifted as soon as installState returns, so only a stateChanged emitted during that
// call is muted. The first call also opens saving for good, since nothing else sets the flag
// again.
void EditorPartPersistence::installQuietly(OpenTabsState state) {
    _suppressed = true;
    _tabs.installState(std::move(state));
    _suppressed = false;
}

void EditorPartPersistence::persist() {
    if (!_project || _project->rootPath.isEmpty()) return;
    // The tabs are serialized before the write is started, so later changes do not alter the text
    // being saved.
    startDetached(stateStore().setString(kStateKey, serializeOpenTabs(_tabs.state())), QStringLiteral("[editorpart]"));
}

// Callers must have checked that _project is set. The store is created on first use and kept while
// user, project and folder stay the same; on a difference the old one is disposed and replaced,
// which ends the validity of references returned earlier.
WorkspaceStateStore &EditorPartPersistence::stateStore() {
    const QString userId = _project->userId.value_or(QString());
    if (!_store || _store->userId() != userId || _store->projectId() != _project->projectId ||
        _store->rootPath() != _project->rootPath) {
        if (_store) _store->dispose();
        _store = std::make_unique<WorkspaceStateStore>(userId, _project->projectId, _project->rootPath);
    }
    return *_store;
}

}  // namespace tl
