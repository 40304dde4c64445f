// The page half of the bridge: applies mutation batches to the DOM and reports events.
// `window.velmoraTransport` says how batches arrive and messages leave: "webkit" (script
// evaluation in, script message handler out) or "http" (long polling in, POST out).
(() => {
  "use strict";
  const transport = window.velmoraTransport;

  // Messages leave one at a time so the program sees them in the order they happened.
  let outgoing = Promise.resolve();
  function post(message) {
    const text = JSON.stringify(message);
    if (transport === "webkit") {
      window.webkit.messageHandlers.velmora.postMessage(text);
      return;
    }
    outgoing = outgoing
      .then(() => fetch("/bridge/events", { method: "POST", body: text }))
      .catch(() => {});
  }

  let applied = 0;
  function receive(text) {
    applyBatch(text);
    applied += 1;
  }

  // APPLY

  async function poll() {
    let next = 0;
    for (;;) {
      try {
        const response = await fetch(`/bridge/batches?after=${next}`, { cache: "no-store" });
        const body = await response.json();
        for (const batch of body.batches) receive(batch);
        next = body.next;
      } catch (error) {
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    }
  }

  window.velmoraBridge = {
    receive,
    get applied() {
      return applied;
    },
  };
  if (transport === "http") poll();
})();
