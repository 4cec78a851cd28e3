// Loads page scripts (plain scripts sharing one global scope) into a fresh context and returns
// that context's global object, so module tests see exactly what the page sees.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

export const webDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../web');

export function loadScripts(names, globals = {}) {
  const context = vm.createContext({ ...globals });
  for (const name of names) {
    vm.runInContext(fs.readFileSync(path.join(webDir, name), 'utf8'), context, { filename: name });
  }
  return context;
}
