#pragma once
// The web engine that runs the code editor: its page and the editor's files are served from the
// application's resources under the "tl-editor" scheme, which has no other content.
#include <QString>
#include <QUrl>

#include "app/coding/web_engine_backend.h"

class QObject;

namespace tl {

inline constexpr char kCodeEditorScheme[] = "tl-editor";
/// The editor page; serving it is set up on first use.
QUrl codeEditorPageUrl();
/// The bytes and type of a file under the scheme (for the handler and its test); empty for
/// anything else.
using CodeEditorResource = WebResource;
CodeEditorResource codeEditorResource(const QUrl &url);

/// The code editor's web view when `focus` (the focused object) lies inside one, else null: the
/// Edit menu counts the editor as a text field, so that undo there never reaches the explorer.
QObject *codeEditorOf(QObject *focus);
/// Runs an Edit menu intent (undo, redo, cut, copy, paste, select all, in that order) in the
/// editor that holds `focus`.
bool invokeCodeEditorEdit(QObject *focus, int intent);

}  // namespace tl
