// The DOCX viewer: renders the one document this page was given, pages in one flow.
'use strict';
(function () {
  const state = document.getElementById('state');
  const content = document.getElementById('content');
  function show(html) { state.innerHTML = html; state.style.display = 'flex'; }
  function text(t) { const d = document.createElement('div'); d.textContent = t; return d.innerHTML; }
  let zoom = 1;
  window.addEventListener('wheel', e => {
    if (!e.ctrlKey) return;
    e.preventDefault();
    zoom = Math.min(4, Math.max(0.5, zoom * (e.deltaY < 0 ? 1.1 : 1 / 1.1)));
    content.style.zoom = zoom;
  }, { passive: false });
  new Promise((resolve, reject) => {
    if (window.tlDocumentError || typeof window.tlDocument !== 'string') {
      reject(new Error(window.tlDocumentError || 'cannot read the file'));
      return;
    }
    const bytes = Uint8Array.from(atob(window.tlDocument), c => c.charCodeAt(0));
    resolve(new Blob([bytes]));
  })
    .then(blob => docx.renderAsync(blob, content, null, {
      className: 'docx', inWrapper: true, ignoreWidth: false, ignoreHeight: true, breakPages: false,
      ignoreLastRenderedPageBreak: true, renderHeaders: true, renderFooters: true, experimental: false,
      useBase64URL: true }))
    .then(() => {
      const body = content.textContent.trim();
      if (!body && !content.querySelector('img')) show('<div>Empty document</div>');
      else state.style.display = 'none';
      document.title = 'rendered';
    })
    .catch(error => {
      show('<div class="symbol">&#9888;</div><div>Failed to load document</div><div class="detail">' +
           text(String(error && error.message || error)) + '</div>');
      document.title = 'failed';
    });
})();
