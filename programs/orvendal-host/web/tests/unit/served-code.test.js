// The ID a page gives out is one a viewer can reach: the public ID, unless
// the session serves under another code that the relay assigned.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeBridge } from './fake-bridge.js';

const bridge = installFakeBridge();
const { servedCode } = await import('../../src/host/served-code.js');
const { ConfiguredPageModel } = await import('../../src/pages/configured/configured-model.js');

test('the code a session serves under stands in for the public ID only while it serves and differs', () => {
  for (const [status, code, publicId, want] of [
    ['waiting', '644-179-569', '123 456 789', '644-179-569'],
    ['paired', '644-179-569', '123456789', '644-179-569'],
    ['reconnecting', '644-179-569', '123-456-789', '644-179-569'],
    ['waiting', '123-456-789', '123 456 789', null],
    ['paired', '123456789', '123-456-789', null],
    // No session serves: what a code it last had says nothing.
    ['idle', '644-179-569', '123 456 789', null],
    ['connecting', '644-179-569', '123 456 789', null],
    ['error', '644-179-569', '123 456 789', null],
    ['waiting', null, '123 456 789', null],
    ['waiting', '', '123 456 789', null],
    // No public ID known yet: the code is the only one that reaches it.
    ['waiting', '644-179-569', '', '644-179-569'],
    ['waiting', '644-179-569', null, '644-179-569'],
  ]) {
    assert.equal(servedCode(status, code, publicId), want, `${status} ${code} for ${publicId}`);
  }
});

test('configured page: the ID shown and copied follows the code the relay registered', async () => {
  const model = new ConfiguredPageModel();
  model.device.value = { provisioned: true, public_id: '123 456 789', public_id_raw: '123456789' };
  const shown = () => model.reachableId.value;
  assert.deepEqual(shown(), { text: '123 456 789', copy: '123456789' });
  model.session.status.value = 'waiting';
  model.session.sessionCode.value = '644-179-569';
  assert.deepEqual(shown(), { text: '644 179 569', copy: '644179569' });
  model.session.status.value = 'idle';
  assert.deepEqual(shown(), { text: '123 456 789', copy: '123456789' });
  model.session.status.value = 'paired';
  model.session.sessionCode.value = '123-456-789';
  assert.deepEqual(shown(), { text: '123 456 789', copy: '123456789' });
  assert.equal(bridge.calls.length, 0);
});
