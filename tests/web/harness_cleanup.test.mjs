// A page test that fails or never ends must not keep node waiting on the browser it left open,
// and no browser launch may leave its profile folder or its process behind.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { webDir } from './load.mjs';
import { pageTestOptions } from './popover_harness.mjs';

const fixture = path.resolve(webDir, '../tests/web/fixtures/failing_clocked_pages.mjs');

// Processes started with this temporary folder: every process of the run inherits it, each
// browser process included.
function processesWith(tmp) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`TMPDIR=${tmp}`)) found.push(Number(pid));
    } catch {
      // Gone while listed, or not ours to read.
    }
  }
  return found;
}

// A browser's helper processes end after its main process, which is all that node waits for.
async function untilGone(tmp, bound = 30_000) {
  for (const start = Date.now(); Date.now() - start < bound; await new Promise((r) => setTimeout(r, 100))) {
    if (processesWith(tmp).length === 0) return [];
  }
  return processesWith(tmp);
}

test('failing page tests end and leave no profile folder and no browser', { ...pageTestOptions, timeout: 170_000 }, async () => {
  // A temporary folder of the run's own, so that other runs' files there are not counted.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-page-cleanup-'));
  // Without the runner's mark of a test file's process, which would keep the child from running
  // the fixture as a test file of its own.
  const { NODE_TEST_CONTEXT, ...parentEnv } = process.env;
  try {
    const child = spawn(process.execPath, ['--test', fixture], {
      env: { ...parentEnv, TMPDIR: tmp, TOLVANE_PAGE_TEST_TIMEOUT_MS: '30000' },
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    // Bounded so that a run that hangs is reported here, with what is left of it, and ended.
    const ended = await new Promise((resolve) => {
      const bound = setTimeout(() => resolve(null), 150_000);
      child.on('exit', (code) => { clearTimeout(bound); resolve(code); });
    });
    if (ended === null) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch {}
    }
    assert.notEqual(ended, null, `the failing page tests did not end:\n${output}`);
    // Each fails with its browser open, or, on a machine slow enough, at its time-out while the
    // browser is still starting: a launch that ends after its test must not be left open either.
    assert.match(output, /not ok 1 - a clocked page test that fails/);
    assert.match(output, /not ok 2 - a clocked page test that never ends/);
    assert.notEqual(ended, 0);
    assert.deepEqual(await untilGone(tmp), [], 'a browser of the failing tests is still running');
    assert.deepEqual(fs.readdirSync(tmp), [], 'the failing tests left files in the temporary folder');
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
