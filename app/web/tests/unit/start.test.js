import { expect, test } from 'vitest';
import { start_snapshots } from '../../src/lib/start.js';

// A subscription and a get_snapshot whose timing the test controls.
function harness() {
  const h = { handler: null, stored: [], unlistened: 0 };
  let resolve_listen;
  let settle_fetch;
  h.subscribe = (handler) => {
    h.handler = handler;
    return new Promise((r) => (resolve_listen = r));
  };
  h.fetch = () => new Promise((resolve, reject) => (settle_fetch = { resolve, reject }));
  h.confirm = () => resolve_listen(() => (h.unlistened += 1));
  h.reply = (s) => settle_fetch.resolve(s);
  h.fail = (e) => settle_fetch.reject(e);
  h.store = (s) => h.stored.push(s);
  return h;
}
const flush = () => new Promise((r) => setTimeout(r, 0));

test('an event before the reply wins; the late reply is dropped', async () => {
  const h = harness();
  start_snapshots(h.subscribe, h.fetch, h.store);
  h.handler({ n: 'event' });
  h.reply({ n: 'reply' });
  await flush();
  expect(h.stored).toEqual([{ n: 'event' }]);
});

test('the reply is kept when it comes first, and later events replace it', async () => {
  const h = harness();
  start_snapshots(h.subscribe, h.fetch, h.store);
  h.reply({ n: 'reply' });
  await flush();
  h.handler({ n: 'event' });
  expect(h.stored).toEqual([{ n: 'reply' }, { n: 'event' }]);
});

test('the request goes out before the subscription is confirmed', async () => {
  const h = harness();
  let asked = false;
  start_snapshots(h.subscribe, () => ((asked = true), new Promise(() => {})), h.store);
  expect(asked).toBe(true);
});

test('a failed get_snapshot waits for the first event', async () => {
  const h = harness();
  start_snapshots(h.subscribe, h.fetch, h.store);
  h.fail('nope');
  await flush();
  expect(h.stored).toEqual([]);
  h.handler({ n: 1 });
  expect(h.stored).toEqual([{ n: 1 }]);
});

test('stopping unlistens, also when the subscription is confirmed only afterwards', async () => {
  const h = harness();
  const stop = start_snapshots(h.subscribe, h.fetch, h.store);
  stop();
  h.confirm();
  await flush();
  expect(h.unlistened).toBe(1);
  h.handler({ n: 1 });
  expect(h.stored).toEqual([]);
});
