import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load.mjs';

const placeholders = (text) => (text.match(/\{[a-z0-9]+\}/g) || []).sort();

test('every language has the English keys and placeholders', () => {
  const { I18N, LANGS } = loadScripts(['i18n.js']);
  const keys = Object.keys(I18N.en).sort();
  assert.equal(keys.length, 180);
  assert.deepEqual([...LANGS], ['en', 'fr', 'it', 'es', 'de', 'nl']);
  for (const lang of LANGS) {
    assert.deepEqual(Object.keys(I18N[lang]).sort(), keys, lang);
    for (const key of keys) {
      const text = I18N[lang][key];
      assert.equal(typeof text, 'string', `${lang}.${key}`);
      assert.deepEqual(placeholders(text), placeholders(I18N.en[key]), `${lang}.${key}`);
      assert.equal(new Set(placeholders(text)).size, placeholders(text).length, `${lang}.${key} repeats a placeholder`);
    }
  }
});

test('lookup falls back to English, then to the key', () => {
  const ctx = loadScripts(['i18n.js']);
  delete ctx.I18N.fr.settings;
  ctx.setLang('fr');
  assert.equal(ctx.t('back'), 'Retour');
  assert.equal(ctx.t('settings'), 'Settings');
  assert.equal(ctx.t('line_compute'), 'line_compute');
  assert.equal(ctx.tf('credits_msg', { needed: 5, available: '{n}' }), 'Cette action nécessite 5 crédits. Vous en avez {n}.');
  ctx.setLang('pt');
  assert.equal(ctx.t('back'), 'Back');
});
