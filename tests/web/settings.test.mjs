import test from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, pageTestOptions, openPage, openClockedPage, payload, calls, emit, logs } from './popover_harness.mjs';

const opts = pageTestOptions;
const TRANSLATE = {
  id: 'translate_en', name: 'Translate', plan: [{ venue: 'server' }],
  config_schema: [
    { key: 'target', type: 'fanout', label: 'Language', max_items: 3, default: [] },
    { key: 'tone', type: 'select', label: 'Tone', options: [{ value: 'plain', label: 'Plain' }, { value: 'warm', label: 'Warm' }], default: 'plain' },
    { key: 'depth', type: 'range', label: 'Depth', min: 1, max: 5 },
  ],
};
const SETTINGS = {
  theme: 'dark', app_lang: 'en', autostart: true, action_config: {}, settings_dirty: false, model_mode: 'default',
  provider_base_url: '', local_agent: '', prefer_local: false,
};

const env = browserSuite();

async function settingsPage(answers = {}, { clocked = false, over = {} } = {}) {
  env.server.actions = { actions: [TRANSLATE] };
  const page = clocked ? await openClockedPage(env.server) : await openPage(env.browser, env.server);
  await page.evaluate((a) => {
    localStorage.clear();
    Object.assign(window.__answers, a);
  }, { get_settings: { value: SETTINGS }, agents_installed: { value: ['claude'] }, secret_list: { value: [] }, ...answers });
  await emit(page, 'tolvane-open', payload(env.server, over));
  await page.waitForSelector('body.shown');
  await page.click('#gear-btn');
  await page.waitForSelector('#view-settings:not(.hidden)');
  return page;
}

const rowNames = (page) => page.$$eval('#settings-list .srow .label', (els) => els.map((e) => e.textContent));
const saves = (page) => calls(page, 'set_settings');

test('search finds a choice on another page; Enter applies it and one save follows', opts, async () => {
  const page = await settingsPage({ get_settings: { value: { ...SETTINGS, theme: 'light', app_lang: 'xx', model_mode: 'weird' } } });
  assert.deepEqual(await rowNames(page), ['Appearance', 'App language', 'Model', 'Start Tolvane when I sign in', 'Action settings', 'Receipts', 'Sign in']);
  assert.deepEqual(await page.$$eval('#settings-list .srow .value', (els) => els.map((e) => e.textContent)).then((v) => v.slice(0, 3)),
    ['Light', 'English', 'Tolvane default']);
  assert.equal(await page.textContent('#settings-crumb'), 'Settings');
  await page.keyboard.type('dark');
  assert.deepEqual(await rowNames(page), ['Appearance › Dark']);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('settings-search').value === '');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('theme-light')), false);
  assert.equal((await rowNames(page))[0], 'Appearance');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_settings'));
  assert.deepEqual((await saves(page)).map((c) => c.args), [{
    theme: 'dark', appLang: 'en', actionConfig: {}, autostart: true, modelMode: 'default', providerBaseUrl: '', localAgent: '', preferLocal: false,
  }]);
  await page.keyboard.type('zzz');
  assert.equal(await page.textContent('#settings-list'), 'No matching setting');
  await page.close();
});

test('typing quickly in a field sends one save with the latest values; one agent offers no per-agent choice', opts, async () => {
  const page = await settingsPage({}, { clocked: true });
  await page.keyboard.type('model');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('settings-crumb').textContent === 'Model');
  assert.deepEqual(await rowNames(page), ['Tolvane default', 'My provider', 'My local agent', 'Run locally when possible']);
  // The page's time stands still from the choice to the last key, however slowly the machine
  // types them: the choice and the field's text go out in one save.
  await page.clock.pauseAt(Date.now() + 60000);
  await page.click('text=My provider');
  await page.waitForSelector('#settings-list input.srow-input');
  await page.click('#settings-list input.srow-input');
  await page.keyboard.type('https://llm.example/v1', { delay: 15 });
  assert.equal((await saves(page)).length, 0);
  await page.clock.runFor(400);
  await page.clock.runFor(1000);
  const sent = (await saves(page)).map((c) => c.args);
  assert.equal(sent.length, 1, JSON.stringify(sent));
  assert.equal(sent[0].providerBaseUrl, 'https://llm.example/v1');
  assert.equal(sent[0].modelMode, 'provider');
  await page.clock.resume();

  // The provider key goes to the write-only store of that host; the prompt returns to the model page.
  await page.click('text=API key');
  await page.waitForSelector('#view-secret:not(.hidden)');
  assert.equal(await page.textContent('#secret-line'), 'PROVIDER_API_KEY · llm.example');
  await page.keyboard.type('typed-but-never-saved');
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#secret-field'), '');
  await page.waitForFunction(() => document.getElementById('settings-crumb').textContent === 'Model');

  // A popover hidden while the prompt holds a typed key keeps nothing of it.
  await page.click('text=API key');
  await page.keyboard.type('typed-then-hidden');
  await emit(page, 'tolvane-hidden', null);
  assert.equal(await page.inputValue('#secret-field'), '');
  await emit(page, 'tolvane-open', payload(env.server));
  await page.waitForSelector('body.shown');
  await page.click('#gear-btn');
  await page.keyboard.type('model');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('settings-crumb').textContent === 'Model');

  // A base URL that is not a URL: the key row does nothing.
  await page.fill('#settings-list input.srow-input', 'not a url');
  await page.click('text=API key');
  assert.ok(await page.isVisible('#view-settings'));
  await page.context().close();
});

test('fan-out slots save one list, the list follows at once; Escape walks back to the list', opts, async () => {
  const page = await settingsPage();
  await page.click('text=Action settings');
  await page.click('#settings-list .srow:has-text("Translate")');
  await page.waitForFunction(() => document.getElementById('settings-crumb').textContent === 'Action settings › Translate');
  const slots = await page.$$('#settings-list input.srow-input[type=text]');
  assert.equal(slots.length, 3);
  await slots[0].fill('Spanish');
  await slots[2].fill(' Spanish ');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_settings'));
  assert.deepEqual((await saves(page)).at(-1).args.actionConfig, { translate_en: { target: ['Spanish'] } });
  assert.deepEqual(await page.evaluate(() => actionList.actions.map((r) => r.label)), ['Translate → Spanish']);

  await page.click('text=Tone');
  assert.equal(await page.textContent('#settings-crumb'), 'Translate › Tone');
  await page.click('text=Warm');
  await page.waitForFunction(() => document.getElementById('settings-crumb').textContent === 'Action settings › Translate');
  assert.equal(await page.textContent('#settings-list .srow:has-text("Tone") .value'), 'Warm');
  await page.click('text=Tone');
  const crumbs = [];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Escape');
    crumbs.push(await page.textContent('#settings-crumb'));
  }
  assert.deepEqual(crumbs, ['Action settings › Translate', 'Action settings', 'Settings']);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#view-menu:not(.hidden)');
  assert.equal((await calls(page, 'dismiss')).length, 0);
  await page.close();
});

test('stored keys show names and hosts only; removing one returns to the root when none is left', opts, async () => {
  const page = await settingsPage({ secret_list: { value: [{ host: 'api.example.com', name: 'EX_KEY', value: 'leaked-value' }, 'junk'] } });
  assert.ok((await rowNames(page)).includes('Keys'));
  await page.click('text=Keys');
  assert.equal(await page.textContent('#settings-list .srow .value'), 'api.example.com');
  assert.doesNotMatch(await page.content(), /leaked-value/);
  await page.click('text=EX_KEY');
  assert.equal(await page.textContent('#settings-crumb'), 'Keys › EX_KEY');
  await page.evaluate(() => { window.__answers.secret_list = { value: [] }; });
  await page.click('text=Remove this key');
  await page.waitForFunction(() => document.getElementById('settings-crumb').textContent === 'Settings');
  assert.deepEqual((await calls(page, 'secret_delete')).map((c) => c.args), [{ host: 'api.example.com', name: 'EX_KEY' }]);
  assert.equal((await rowNames(page)).includes('Keys'), false);
  await page.close();
});

test('a save or a key removal the core refuses shows its reason until it goes through or, for a removal, the panel opens again', opts, async () => {
  const refusal = 'the settings could not be saved (settings.json: Read-only file system)';
  const page = await settingsPage({
    set_settings: { reject: refusal },
    secret_list: { value: [{ host: 'api.example.com', name: 'EX_KEY' }] },
    secret_delete: { reject: 'the key store cannot be read (secrets.enc: Permission denied)' },
  });
  const note = () => page.textContent('#settings-hint .note');
  assert.equal(await note(), 'Changes apply as you make them');
  await page.click('text=Start Tolvane when I sign in');
  await page.waitForFunction(() => document.querySelector('#settings-hint .note.err'));
  assert.equal(await note(), `Not saved — ${refusal}`);
  assert.equal((await saves(page)).length, 1);
  // The strip keeps saying so on every page of the panel.
  await page.click('text=Appearance');
  assert.equal(await note(), `Not saved — ${refusal}`);
  await page.keyboard.press('Escape');

  await page.click('text=Keys');
  await page.click('text=EX_KEY');
  await page.click('text=Remove this key');
  await page.waitForFunction(() => document.getElementById('settings-crumb').textContent === 'Keys');
  const removal = 'Could not remove the key — the key store cannot be read (secrets.enc: Permission denied)';
  const errors = () => page.$$eval('#settings-hint .note.err', (els) => els.map((e) => e.textContent));
  assert.deepEqual(await errors(), [`Not saved — ${refusal}`, removal]);
  assert.deepEqual(await rowNames(page), ['EX_KEY']);

  // A save that goes through clears its own refusal, not the removal's.
  await page.evaluate(() => { window.__answers.set_settings = { value: null }; });
  await page.keyboard.press('Escape');
  await page.click('text=Start Tolvane when I sign in');
  await page.waitForFunction(() => document.querySelectorAll('#settings-hint .note.err').length === 1);
  assert.deepEqual(await errors(), [removal]);
  assert.equal((await saves(page)).length, 2);
  // The next opening lists the keys afresh from the store: the refusal of a removal is gone.
  await page.keyboard.press('Escape');
  await page.waitForSelector('#view-menu:not(.hidden)');
  await page.click('#gear-btn');
  await page.waitForFunction(() => !document.querySelector('#settings-hint .note.err'));
  assert.equal(await note(), 'Changes apply as you make them');
  await page.close();
});

test('a key store that cannot be read says why in the strip instead of listing no keys', opts, async () => {
  const refusal = 'the key store cannot be read (secrets.enc: not a regular file)';
  const page = await settingsPage({ secret_list: { reject: refusal } });
  const notes = () => page.$$eval('#settings-hint .note', (els) => els.map((e) => `${e.className}: ${e.textContent}`));
  assert.deepEqual(await notes(), ['note: Changes apply as you make them', `note err: Keys not listed — ${refusal}`]);
  assert.equal((await rowNames(page)).includes('Keys'), false);
  // Once the store reads again, the next opening lists its keys and the reason is gone.
  await page.evaluate(() => { window.__answers.secret_list = { value: [{ host: 'api.example.com', name: 'EX_KEY' }] }; });
  await page.keyboard.press('Escape');
  await page.waitForSelector('#view-menu:not(.hidden)');
  await page.click('#gear-btn');
  await page.waitForFunction(() => [...document.querySelectorAll('#settings-list .srow .label')].some((e) => e.textContent === 'Keys'));
  assert.deepEqual(await notes(), ['note: Changes apply as you make them']);
  await page.close();
});

test('a dashboard the browser cannot open says why in the strip until it opens', opts, async () => {
  const refusal = 'the browser could not be opened: xdg-open was not found';
  const page = await settingsPage({ open_dashboard: { reject: refusal } }, { over: { apiToken: 't'.repeat(40) } });
  const notes = () => page.$$eval('#settings-hint .note', (els) => els.map((e) => `${e.className}: ${e.textContent}`));
  await page.click('text=Manage actions');
  await page.waitForSelector('#settings-hint .note.err');
  assert.deepEqual(await notes(page), ['note: Changes apply as you make them', `note err: ${refusal}`]);
  assert.deepEqual((await calls(page, 'open_dashboard')).map((c) => c.args), [{ section: 'installed' }]);
  assert.ok((await logs(page)).includes(`open_dashboard refused: ${refusal}`));
  // It stays while the panel is used, and goes once the dashboard opens.
  await page.click('text=Appearance');
  assert.deepEqual(await notes(page), ['note: Changes apply as you make them', `note err: ${refusal}`]);
  await page.keyboard.press('Escape');
  await page.evaluate(() => { window.__answers.open_dashboard = { value: null }; });
  await page.click('text=Manage actions');
  await page.waitForFunction(() => !document.querySelector('#settings-hint .note.err'));
  await page.close();
});
