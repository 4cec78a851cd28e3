// The popover page in jsdom: index.html with its scripts run in the window, a fake shell that
// records commands, and no network. For the page's pure rules (ordering, filtering, prices,
// paste text); the real-browser tests cover the page as a whole.
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { webDir } from './load.mjs';

export function loadPage() {
  const html = fs.readFileSync(path.join(webDir, 'index.html'), 'utf8').replace(/<script[^>]*><\/script>/g, '');
  const dom = new JSDOM(html, { runScripts: 'dangerously', url: 'https://popover.test/index.html', pretendToBeVisual: true });
  const { window } = dom;
  window.__calls = [];
  window.tolvaneShell = {
    invoke: (cmd, args) => { window.__calls.push({ cmd, args }); return Promise.resolve(null); },
    listen: () => () => {},
  };
  window.matchMedia = () => ({ matches: false, addEventListener() {} });
  const scripts = [...fs.readFileSync(path.join(webDir, 'index.html'), 'utf8').matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
  // As classic scripts, so that their top-level declarations share the global scope.
  for (const name of scripts) {
    const el = window.document.createElement('script');
    el.textContent = fs.readFileSync(path.join(webDir, name), 'utf8');
    window.document.body.appendChild(el);
  }
  return window;
}

// A small page of its own window (feedback, diagnostics) in jsdom, its scripts run in order
// against a fake shell: answer(cmd, args) gives each command's result (a thrown error or a
// rejected promise rejects it); window.__calls records every command and window.__closed a close.
export function loadWindowPage(name, answer) {
  const source = fs.readFileSync(path.join(webDir, name), 'utf8');
  const dom = new JSDOM(source.replace(/<script[^>]*><\/script>/g, ''), { runScripts: 'dangerously', url: `https://pages.test/${name}`, pretendToBeVisual: true });
  const { window } = dom;
  window.__calls = [];
  window.__closed = 0;
  window.tolvaneShell = {
    invoke: (cmd, args) => {
      args = JSON.parse(JSON.stringify(args ?? {})); // plain objects of the test's own realm
      window.__calls.push({ cmd, args });
      try {
        return Promise.resolve(answer(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: () => () => {},
    window: { close: () => { window.__closed++; return Promise.resolve(); } },
  };
  window.matchMedia = () => ({ matches: false, addEventListener() {} });
  for (const m of source.matchAll(/<script src="([^"]+)"><\/script>/g)) {
    const el = window.document.createElement('script');
    el.textContent = fs.readFileSync(path.join(webDir, m[1]), 'utf8');
    window.document.body.appendChild(el);
  }
  return window;
}
