// The shell test page: the bridge for the test driver, and a record of what happened.
import { invoke, listen } from './bridge.js';

window.pageScriptRan = true;
window.shellTest = { invoke, listen, events: [] };

listen('snapshot', (event) => {
  window.shellTest.events.push(event.payload);
  document.getElementById('events').textContent = JSON.stringify(event.payload);
}).then((unlisten) => {
  window.shellTest.unlistenSnapshot = unlisten;
  window.shellTest.listening = true;
});
