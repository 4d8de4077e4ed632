import QtQuick
import Tolvane

// The tree's prune history, newest first, with the intensity's badge.
CareLogTimelineCard {
    id: logCard
    objectName: "pruneLogCard"
    property string treeId: ""
    title: "修剪记录"
    emptyText: "暂无修剪记录"
    timeline: CareTimelineModel { context: OrchardContext; treeId: logCard.treeId }
    rows: timeline.pruneRows
}
