// The page's side of the shell's command bridge: invoke a command, listen to an event, unlisten.
//
// A call travels as a script message {cmd, args} to the handler "playvane"; the shell answers
// with an envelope, {ok: value} or {err: text}, and the promise resolves with the value or
// rejects with the bare text. Events arrive through window.__playvane_event, which the shell
// calls with the event's name, the numbers of the handlers registered for it and the payload.

const handlers = new Map();
let nextHandler = 1;

Object.defineProperty(window, '__playvane_event', {
  value(event, ids, payload) {
    for (const id of ids) {
      const handler = handlers.get(id);
      if (handler) handler({ event, id, payload });
    }
  },
});

export async function invoke(cmd, args = {}) {
  const answer = await window.webkit.messageHandlers.playvane.postMessage({ cmd, args });
  if (answer && Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
  return answer.ok;
}

export async function unlisten(event, id) {
  handlers.delete(id);
  await invoke('event|unlisten', { event, eventId: id });
}

// Calls `handler` with {event, id, payload} for each event `event`; resolves to the function
// that ends the subscription.
export async function listen(event, handler) {
  const id = nextHandler++;
  handlers.set(id, handler);
  try {
    await invoke('event|listen', { event, handler: id });
  } catch (e) {
    handlers.delete(id);
    throw e;
  }
  return () => unlisten(event, id);
}
