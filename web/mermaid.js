// Draws the diagram blocks of a rendered result with the Mermaid library. The library is large,
// so it is loaded only when a diagram is actually on screen, at most once per page, and it runs in
// its strict mode with the settings that matter locked against the diagrams' own directives.
// Nothing here throws: a diagram that cannot be drawn keeps its source on screen with a note.
var Mermaid = (function () {
  'use strict';

  var SRC = 'vendor/mermaid.min.js';
  var loading = null;
  var initialised = false;
  var counter = 0;

  function lib() {
    var m = window.mermaid;
    return m && typeof m.render === 'function' ? m : null;
  }

  function inject() {
    return new Promise(function (resolve, reject) {
      var s = document.createElement('script');
      s.src = SRC;
      s.async = true;
      s.onload = function () { if (lib()) resolve(lib()); else reject(new Error('no mermaid global')); };
      s.onerror = function () { reject(new Error('load failed')); };
      document.head.appendChild(s);
    });
  }

  function initialise(m) {
    if (initialised) return;
    initialised = true;
    var dark = typeof tolvaneTheme === 'object' && tolvaneTheme && typeof tolvaneTheme.isDark === 'function'
      ? tolvaneTheme.isDark()
      : !document.documentElement.classList.contains('theme-light');
    m.initialize({
      startOnLoad: false,
      securityLevel: 'strict',
      htmlLabels: false,
      flowchart: { htmlLabels: false, useMaxWidth: true },
      theme: dark ? 'dark' : 'default',
      fontFamily: 'inherit',
      secure: ['secure', 'securityLevel', 'startOnLoad', 'htmlLabels', 'maxTextSize'],
    });
  }

  // Loads and initialises the library once; a failed load is not remembered, so the next
  // result tries again.
  function load() {
    var m = lib();
    if (m) {
      initialise(m);
      return Promise.resolve(m);
    }
    if (!loading) {
      loading = inject().then(function (got) {
        initialise(got);
        return got;
      }, function (err) {
        loading = null;
        throw err;
      });
    }
    return loading;
  }

  function note(placeholder, cls) {
    var next = placeholder.nextElementSibling;
    if (next && next.classList.contains('mermaid-note')) return;
    var n = document.createElement('div');
    n.className = 'mermaid-note ' + cls;
    n.textContent = typeof t === 'function' ? t('diagram_failed') : 'Could not draw this diagram — showing its source.';
    placeholder.parentNode.insertBefore(n, placeholder.nextSibling);
  }

  function removeLeftover(id) {
    [document.getElementById('d' + id), document.getElementById(id)].forEach(function (e) {
      if (e && e.parentNode) e.parentNode.removeChild(e);
    });
  }

  function drawOne(m, placeholder) {
    var source = (placeholder.textContent || '').trim();
    if (source === '') return Promise.resolve(0);
    var id = 'mmd' + ++counter;
    return Promise.resolve()
      .then(function () { return m.render(id, source); })
      .then(function (out) {
        var svg = out && typeof out.svg === 'string' ? out.svg : '';
        if (!svg) throw new Error('empty drawing');
        var box = document.createElement('div');
        box.className = 'mermaid-box';
        // The library's own output, produced in strict mode with its sanitiser.
        box.innerHTML = svg;
        placeholder.parentNode.replaceChild(box, placeholder);
        return 1;
      })
      .catch(function () {
        note(placeholder, 'diagram-error');
        removeLeftover(id);
        return 0;
      });
  }

  function hydrate(container) {
    var placeholders = container ? Array.prototype.slice.call(container.querySelectorAll('pre[data-mermaid="1"]')) : [];
    if (placeholders.length === 0) return Promise.resolve(0);
    return load().then(function (m) {
      // One after another, in document order: the library keeps global state while drawing.
      return placeholders.reduce(function (chain, p) {
        return chain.then(function (n) { return drawOne(m, p).then(function (k) { return n + k; }); });
      }, Promise.resolve(0));
    }, function () {
      placeholders.forEach(function (p) { note(p, 'diagram-load'); });
      return 0;
    }).catch(function () { return 0; });
  }

  return { hydrate: hydrate, load: load };
})();
