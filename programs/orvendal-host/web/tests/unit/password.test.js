import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { generateAdHocPassword, PASSWORD_ALPHABET } from '../../src/host/password.js';

test('passwords have 8 characters from the alphabet and never i, l, o, 0 or 1', () => {
  for (let i = 0; i < 2000; i++) {
    const pw = generateAdHocPassword();
    assert.equal(pw.length, 8);
    assert.match(pw, /^[abcdefghjkmnpqrstuvwxyz23456789]{8}$/);
  }
});

test('bytes that would bias the choice are drawn again', () => {
  // 248..255 would favour "a".."h" under a plain modulo; they must be skipped.
  const batches = [
    [248, 255, 0, 30, 31, 247, 250, 1],
    [2, 3, 4, 5, 6, 7, 8, 9],
  ];
  const spy = mock.method(crypto, 'getRandomValues', (arr) => {
    arr.set(batches.shift());
    return arr;
  });
  try {
    const pw = generateAdHocPassword();
    const a = PASSWORD_ALPHABET;
    assert.equal(pw, a[0] + a[30] + a[0] + a[247 % 31] + a[1] + a[2] + a[3] + a[4]);
    assert.equal(spy.mock.callCount(), 2);
  } finally {
    spy.mock.restore();
  }
});

test('every character is about equally likely', () => {
  const counts = new Map();
  const n = 20000;
  for (let i = 0; i < n; i++) for (const c of generateAdHocPassword()) counts.set(c, (counts.get(c) ?? 0) + 1);
  assert.equal(counts.size, 31);
  const expected = (n * 8) / 31;
  for (const [c, k] of counts) assert.ok(Math.abs(k - expected) / expected < 0.08, `${c}: ${k} vs ${expected}`);
});
