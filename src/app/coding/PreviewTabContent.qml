import QtQuick
import Tolvane

// The content view of one non-text tab, picked by the tab's kind.
Loader {
    id: content
    property string kind
    property string tabId
    property string title
    property string filePath
    property string url
    property string sessionKey
    sourceComponent: {
        switch (kind) {
        case "findResults": return findResults
        case "image": return image
        case "audio": return audio
        case "markdown": return markdown
        case "html": return html
        case "web": return web
        case "pdf": return pdf
        case "docx": return docx
        }
        return null
    }
    Component { id: findResults; CcFindResultsTab {} }
    Component { id: image; CcTabContentImage { filePath: content.filePath; fileName: content.title } }
    Component { id: audio; CcTabContentAudio { filePath: content.filePath; fileName: content.title } }
    Component { id: markdown; CcTabContentMarkdown { filePath: content.filePath } }
    Component { id: html; CcTabContentHtml { filePath: content.filePath; fileName: content.title } }
    Component { id: web; CcTabContentWeb { tabId: content.tabId; sessionKey: content.sessionKey; url: content.url } }
    Component { id: pdf; CcTabContentPdf { filePath: content.filePath } }
    Component { id: docx; CcTabContentDocx { filePath: content.filePath } }
}
