// Runs each module of window.hostileModules (written by the test script) as the one client step
// of a pipeline, then a well-behaved module, and reports every run's end through "e2e_echo".
(async () => {
  const shell = window.tolvaneShell;
  const runs = {};
  shell.listen('tolvane-pipeline', (e) => {
    const p = e.payload;
    const run = runs[p.runId];
    if (!run) return;
    if (p.ev === 'token') {
      run.tokens += 1;
      run.bytes += p.t.length;
    }
    if (p.ev === 'done' || p.ev === 'fail') run.finish(p);
  });
  const run = (name, digest) => new Promise((resolve) => {
    const runId = 'run-' + name;
    const state = { tokens: 0, bytes: 0 };
    state.finish = (end) => resolve({ name, end, tokens: state.tokens, bytes: state.bytes });
    runs[runId] = state;
    const step = { artifact: digest, venue: 'client',
      capabilities: { fuel: 50000000, memory_bytes: 16777216, compute_ms: 5000 } };
    shell.invoke('run_pipeline', { runId, actionId: name, steps: [step], input: 'hello' })
      .catch((e) => state.finish({ ev: 'rejected', error: String(e) }));
  });
  try {
    if (document.readyState === 'loading') await new Promise((r) => document.addEventListener('DOMContentLoaded', r));
    for (const m of window.hostileModules) await shell.invoke('e2e_echo', { hostile: await run(m.name, m.digest) });
    await shell.invoke('e2e_echo', { after: await run('upper', window.wellBehavedModule) });
  } catch (e) {
    await shell.invoke('e2e_echo', { threw: String(e && e.stack || e) });
  }
})();
