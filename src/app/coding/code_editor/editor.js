// The code editor page: one Monaco editor driven by the application over the web channel's
// "bridge" object. The application sends commands (an id, an operation and its arguments) and
// gets each answer back by id; the page reports content changes and action runs.
'use strict';
(function () {
  let bridge = null;
  let editor = null;
  const documents = new Map();   // uri text -> model
  const actions = new Map();     // action id -> disposable
  const decorations = new Map(); // decoration set id -> collection

  function keybinding(text) {
    // "CtrlCmd+KeyS" -> Monaco's number
    return text.split('+').reduce((acc, part) => {
      if (part === 'CtrlCmd') return acc | monaco.KeyMod.CtrlCmd;
      if (part === 'Shift') return acc | monaco.KeyMod.Shift;
      if (part === 'Alt') return acc | monaco.KeyMod.Alt;
      if (part === 'WinCtrl') return acc | monaco.KeyMod.WinCtrl;
      return acc | monaco.KeyCode[part];
    }, 0);
  }

  function documentOf(uri) {
    const model = documents.get(uri);
    if (!model) throw new Error('no document ' + uri);
    return model;
  }

  let status = null;  // the page's body exists once it has loaded
  function updateStatus() {
    if (!editor || !status || status.style.display === 'none') return;
    const p = editor.getPosition();
    const model = editor.getModel();
    status.textContent = p && model ? 'Ln ' + p.lineNumber + ', Col ' + p.column + '    ' + model.getLanguageId() : '';
  }

  const operations = {
    create(a) {
      status = document.getElementById('status');
      status.style.display = a.showStatusBar ? 'block' : 'none';
      editor = monaco.editor.create(document.getElementById('editor'), Object.assign({
        value: a.initialText || '',
        automaticLayout: true,
        scrollbar: { alwaysConsumeMouseWheel: true },
      }, a.options));
      editor.onDidChangeCursorPosition(updateStatus);
      editor.onDidChangeModel(updateStatus);
      updateStatus();
      return true;
    },
    openDocument(a) {
      const model = monaco.editor.createModel(a.text, a.language, monaco.Uri.parse(a.uri));
      documents.set(a.uri, model);
      model.onDidChangeContent(e => bridge.contentChanged(a.uri, e.isFlush === true));
      return a.uri;
    },
    activateDocument(a) { editor.setModel(documentOf(a.uri)); return true; },
    closeDocument(a) {
      const model = documents.get(a.uri);
      documents.delete(a.uri);
      if (model) {
        if (editor.getModel() === model) editor.setModel(null);
        model.dispose();
      }
      return true;
    },
    setText(a) { documentOf(a.uri).setValue(a.text); return true; },
    getText(a) { return documentOf(a.uri).getValue(); },
    setLanguage(a) { monaco.editor.setModelLanguage(documentOf(a.uri), a.language); updateStatus(); return true; },
    saveViewState() { return editor.saveViewState(); },
    restoreViewState(a) { editor.restoreViewState(a.state); return true; },
    updateOptions(a) { editor.updateOptions(a.options); return true; },
    layout() { editor.layout(); return true; },
    setPosition(a) { editor.setPosition({ lineNumber: a.line, column: a.column }); return true; },
    revealRange(a) {
      editor.revealRangeInCenterIfOutsideViewport({ startLineNumber: a.startLine, startColumn: a.startColumn,
                                                   endLineNumber: a.endLine, endColumn: a.endColumn });
      return true;
    },
    focus() { editor.focus(); return true; },
    setSelection(a) {
      editor.setSelection({ startLineNumber: a.startLine, startColumn: a.startColumn, endLineNumber: a.endLine, endColumn: a.endColumn });
      return true;
    },
    getSelection() {
      const s = editor.getSelection();
      return s ? { startLine: s.startLineNumber, startColumn: s.startColumn, endLine: s.endLineNumber, endColumn: s.endColumn } : null;
    },
    getPosition() {
      const p = editor.getPosition();
      return p ? { line: p.lineNumber, column: p.column } : null;
    },
    addAction(a) {
      if (actions.has(a.id)) actions.get(a.id).dispose();
      actions.set(a.id, editor.addAction({
        id: a.id,
        label: a.label,
        keybindings: (a.keybindings || []).map(keybinding),
        contextMenuGroupId: a.contextMenuGroupId || undefined,
        run: () => bridge.actionRun(a.id),
      }));
      return a.id;
    },
    disposeAction(a) {
      const d = actions.get(a.id);
      actions.delete(a.id);
      if (d) d.dispose();
      return true;
    },
    trigger(a) { editor.focus(); editor.trigger('keyboard', a.handlerId, null); return true; },
    defineTheme(a) { monaco.editor.defineTheme(a.name, a.definition); return true; },
    setTheme(a) { monaco.editor.setTheme(a.name); return true; },
    createDecorations(a) { decorations.set(a.id, editor.createDecorationsCollection([])); return a.id; },
    setDecorations(a) { decorations.get(a.id).set(a.decorations); return true; },
  };

  function answer(id, op, args) {
    try {
      if (!operations.hasOwnProperty(op)) throw new Error('unknown operation ' + op);
      Promise.resolve(operations[op](args || {})).then(
        value => bridge.reply(id, value === undefined ? null : value, ''),
        error => bridge.reply(id, null, String(error && error.message || error)));
    } catch (error) {
      bridge.reply(id, null, String(error && error.message || error));
    }
  }

  // Workers come from the page's own origin; where they cannot start, Monaco runs their code on
  // the page instead.
  window.MonacoEnvironment = { getWorkerUrl: () => 'vs/base/worker/workerMain.js' };

  // The Super key's combinations are the application's (Super+Z undoes the explorer's last file
  // operation); held with a letter it types nothing here.
  document.addEventListener('keydown', e => {
    if (e.metaKey && !e.ctrlKey && !e.altKey && e.key.length === 1) e.preventDefault();
  }, true);

  window.addEventListener('load', () => {
    new QWebChannel(qt.webChannelTransport, channel => {
      bridge = channel.objects.bridge;
      bridge.command.connect(answer);
      require.config({ paths: { vs: 'vs' } });
      require(['vs/editor/editor.main'], () => bridge.pageReady());
    });
  });
  // For the application's scripts (quiet, inert, context-menu filter): every editor of the page.
  window.tlEditors = () => (editor ? [editor] : []);
})();
