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
