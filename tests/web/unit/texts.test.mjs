// The page's texts: the language from the address, every text in both languages, and
// the values put into them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TEXTS, languageOf, setLanguage, text } from '../../../web/page/texts.js';

test('French for fr and its regions, English for anything else', () => {
  const cases = [['fr', 'fr'], ['FR', 'fr'], ['fr-CA', 'fr'], ['fr_FR', 'fr'], ['en', 'en'], ['de', 'en'],
    ['fra', 'en'], ['french', 'en'], ['', 'en'], [null, 'en'], [undefined, 'en']];
  for (const [code, language] of cases) assert.equal(languageOf(code), language, String(code));
});

test('every text is there in English and in French', () => {
  assert.deepEqual(Object.keys(TEXTS.fr).sort(), Object.keys(TEXTS.en).sort());
  for (const [key, value] of Object.entries(TEXTS.fr)) assert.ok(value.trim() !== '', key);
  // The values a text takes are the same in both languages.
  const names = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  for (const key of Object.keys(TEXTS.en)) assert.deepEqual(names(TEXTS.fr[key]), names(TEXTS.en[key]), key);
});

test('texts with their values, in the language chosen', () => {
  setLanguage('fr');
  assert.equal(text('count', { count: 3 }), '3 enregistrements');
  assert.equal(text('chartTip', { speed: 30, unit: 'mph', time: '0:05' }), '30 mph · 0:05');
  setLanguage('en');
  assert.equal(text('backupCopying', { copied: '1 MB', total: '2 MB' }), '1 MB of 2 MB');
  // A value that looks like a place is put in as it is.
  assert.equal(text('unit', { unit: '{unit}' }), 'Card unit {unit}');
  assert.equal(text('no such key'), 'no such key');
});
