// Runs the upper-case module (window.upperModule, written by the test script) as a client step
// again and again and reports each run's end through "e2e_echo": the first runs are on the
// interpreter while the program compiles the module in the background, later ones on compiled
// code. The test script reads which tier ran from the program's log.
(async () => {
  const shell = window.tolvaneShell;
  const ends = {};
  shell.listen('tolvane-pipeline', (e) => {
    const p = e.payload;
    if (ends[p.runId] && (p.ev === 'done' || p.ev === 'fail')) ends[p.runId](p);
  });
  const run = (n) => new Promise((resolve) => {
    const runId = 'run-' + n;
    ends[runId] = resolve;
    const step = { artifact: window.upperModule, venue: 'client',
      capabilities: { fuel: 50000000, memory_bytes: 16777216, compute_ms: 5000 } };
    shell.invoke('run_pipeline', { runId, actionId: 'upper', steps: [step], input: 'hello ' + n })
      .catch((e) => resolve({ ev: 'rejected', error: String(e) }));
  });
  try {
    if (document.readyState === 'loading') await new Promise((r) => document.addEventListener('DOMContentLoaded', r));
    // Paced so that a slow compile on a busy machine still finishes within the runs.
    for (let n = 0; n < 600; n++) {
      const end = await run(n);
      await shell.invoke('e2e_echo', { run: n, ev: end.ev, text: end.text || end.error || '' });
      await new Promise((r) => setTimeout(r, 200));
    }
  } catch (e) {
    await shell.invoke('e2e_echo', { threw: String(e && e.stack || e) });
  }
})();
