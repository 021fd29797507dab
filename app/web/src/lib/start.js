// The start of the snapshot subscription: listen first, ask at once without waiting, and keep a
// `get_snapshot` reply only when no event has brought a snapshot before it.
//
// `subscribe(handler)` resolves to an unlisten function; `fetch()` resolves to a snapshot;
// `store(snapshot)` receives every snapshot that is kept. Returns the stop function.
export function start_snapshots(subscribe, fetch, store) {
  let have_event = false;
  let stopped = false;
  let unlisten = null;

  subscribe((snapshot) => {
    if (stopped) return;
    have_event = true;
    store(snapshot);
  }).then(
    (fn) => {
      if (stopped) fn();
      else unlisten = fn;
    },
    () => {},
  );

  fetch().then(
    (snapshot) => {
      if (!stopped && !have_event) store(snapshot);
    },
    () => {},
  );

  return () => {
    stopped = true;
    if (unlisten) unlisten();
  };
}
