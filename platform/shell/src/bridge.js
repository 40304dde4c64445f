// The page half of the bridge: applies mutation batches to the DOM and reports events.
// The script element's data-transport says how batches arrive and messages leave: "webkit"
// (script evaluation in, script message handler out) or "http" (server-sent events in, POST out).
// Batches the host already had when it served the page wait in the JSON block "velmora-initial".
(() => {
  "use strict";
  const transport = document.currentScript.dataset.transport;
  const root = document.getElementById("velmora-root");

  // Messages leave in the order they happened, one POST at a time. Those that happen while one is
  // under way (a fast drag) leave together in the next, one message a line, rather than each
  // waiting a round trip behind the others.
  let waiting = [];
  let posting = false;
  async function post() {
    posting = true;
    while (waiting.length > 0) {
      const body = waiting.join("\n");
      waiting = [];
      try {
        await fetch("/bridge/events", { method: "POST", body });
      } catch {
        // The host is gone; nothing to tell.
      }
    }
    posting = false;
  }
  function send(message) {
    const text = JSON.stringify(message);
    if (transport === "webkit") {
      window.webkit.messageHandlers.velmora.postMessage(text);
      return;
    }
    waiting.push(text);
    if (!posting) post();
  }

  const nodes = new Map(); // id -> Node
  const ids = new WeakMap(); // Node -> id, to forget descendants on remove
  const listening = new Map(); // id -> Map(event -> listener)

  function node(id) {
    return id === 0 ? root : nodes.get(id);
  }
  function remember(id, n) {
    nodes.set(id, n);
    ids.set(n, id);
  }
  function forget(n) {
    const id = ids.get(n);
    if (id !== undefined) {
      nodes.delete(id);
      listening.delete(id);
      unanswered.delete(id);
    }
    for (const child of n.childNodes) forget(child);
  }
  // Values a control sent in input events whose batch has not come back yet, oldest first. A
  // batch answering an older event must not pull a control the user has already moved on (a fast
  // drag, a run of arrow keys) back to where it was a round trip ago.
  const unanswered = new Map(); // id -> [value text]
  function sent_value(id, value) {
    if (!unanswered.has(id)) unanswered.set(id, []);
    unanswered.get(id).push(value);
  }
  // Whether a batch's `value` for id should be written: the echo of an older input is skipped
  // while newer ones are on their way; anything else (a value set by the app) is written.
  function should_write_value(id, value) {
    const values = unanswered.get(id);
    if (!values) return true;
    const at = values.indexOf(value);
    if (at < 0) {
      unanswered.delete(id);
      return true;
    }
    values.splice(0, at + 1);
    if (values.length === 0) unanswered.delete(id);
    return values.length === 0;
  }

  function listen(id, name) {
    const fn = (event) => {
      const payload = name === "input" ? String(event.currentTarget.value) : "";
      if (name === "input") sent_value(id, payload);
      send([id, name, payload]);
    };
    if (!listening.has(id)) listening.set(id, new Map());
    const previous = listening.get(id).get(name);
    if (previous) node(id).removeEventListener(name, previous);
    listening.get(id).set(name, fn);
    node(id).addEventListener(name, fn);
  }
  function unlisten(id, name) {
    const fn = listening.get(id)?.get(name);
    if (fn) {
      node(id).removeEventListener(name, fn);
      listening.get(id).delete(name);
    }
  }

  // WebKit lays out one changed subtree at a time. Texts changed in two boxes that each keep
  // their layout to themselves (the deck's two clocks) would have it lay out and repaint the whole
  // page at the next frame; laying such a box out as its text changes keeps each change to its
  // own box. Nothing is painted in between, so the batch still shows whole.
  function keeps_own_layout(el) {
    if (!el) return false;
    const contain = getComputedStyle(el).contain;
    return contain === "strict" || (contain.includes("size") && contain.includes("layout"));
  }

  let applied = 0;
  // One batch: a list of operations, applied whole and in order.
  function apply(batch) {
    for (const op of batch) {
      switch (op[0]) {
        case 1:
          remember(op[1], document.createElement(op[2]));
          break;
        case 2:
          remember(op[1], document.createTextNode(op[2]));
          break;
        case 3:
          node(op[1]).setAttribute(op[2], op[3]);
          break;
        case 4:
          node(op[1]).removeAttribute(op[2]);
          break;
        case 5: {
          const n = node(op[1]);
          n.data = op[2];
          if (keeps_own_layout(n.parentElement)) void n.parentElement.offsetWidth;
          break;
        }
        case 6:
        case 7:
          node(op[1]).insertBefore(node(op[2]), op[3] === 0 ? null : node(op[3]));
          break;
        case 8: {
          const n = node(op[1]);
          n.remove();
          forget(n);
          break;
        }
        case 9:
          listen(op[1], op[2]);
          break;
        case 10:
          unlisten(op[1], op[2]);
          break;
        case 11: {
          const link = document.createElement("link");
          link.setAttribute("rel", op[2]);
          link.setAttribute("href", op[3]);
          document.head.appendChild(link);
          remember(op[1], link);
          break;
        }
        case 12:
          if (op[2] !== "value" || should_write_value(op[1], op[3])) node(op[1])[op[2]] = op[3];
          break;
        default:
          throw new Error(`unknown operation ${op[0]}`);
      }
    }
    applied += 1;
    keep_beat();
    report_motion();
  }

  // Batches come as server-sent events, one batch each. After a lost connection the browser
  // reconnects by itself and names the last batch it had, so none is applied twice.
  function stream() {
    const source = new EventSource("/bridge/stream");
    source.onmessage = (event) => {
      try {
        apply(JSON.parse(event.data));
      } catch (error) {
        console.error("velmora bridge:", error);
      }
    };
  }

  // Motion. The stylesheet's animations step on one beat, but each starts when its element gets
  // its class, so two of them would step at different moments and the page would repaint at each:
  // every animation is put back onto the document's beat once it has started. (A pseudo-element's
  // animation fires no animationstart here, so batches look too.)
  const BEAT_MS = 100;
  function on_beat(animation) {
    const start = animation.startTime;
    if (start !== null && start % BEAT_MS !== 0) {
      animation.startTime = Math.floor(start / BEAT_MS) * BEAT_MS;
    }
  }
  function keep_beat() {
    for (const animation of document.getAnimations()) {
      if (animation.startTime === null) {
        animation.ready.then(on_beat, () => {});
      } else {
        on_beat(animation);
      }
    }
  }
  document.addEventListener("animationstart", keep_beat, true);
  // Nothing moves while nobody can see the window: the host says when its window is minimised,
  // unmapped or covered, the page when it is hidden. The stylesheet reads data-unseen.
  let window_shown = true;
  function show_motion() {
    document.documentElement.toggleAttribute("data-unseen", !window_shown || document.hidden);
    keep_beat();
    report_motion();
  }

  // Drawn motion. A host window that can draw the moving parts itself offers the handler
  // velmoraMotion: an animating page keeps the view's rendering loop turning at the display's rate,
  // which costs far more than the pixels that move. The page then keeps the animations of its
  // [data-motion] elements paused (the stylesheet reads data-native-motion) and reports, whenever
  // it changes, where each of them is whose animation applies: one line each, "KIND X Y WIDTH
  // HEIGHT" of its own box before any transform, then the part of that box that shows.
  const motion_handler =
    transport === "webkit" ? window.webkit?.messageHandlers?.velmoraMotion : undefined;
  if (motion_handler) document.documentElement.setAttribute("data-native-motion", "");
  let last_report = null;
  const px = (v) => Math.round(v * 100) / 100;
  function shown_part(el, left, top, right, bottom) {
    for (let a = el.parentElement; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const r = a.getBoundingClientRect();
      left = Math.max(left, r.left + a.clientLeft);
      top = Math.max(top, r.top + a.clientTop);
      right = Math.min(right, r.left + a.clientLeft + a.clientWidth);
      bottom = Math.min(bottom, r.top + a.clientTop + a.clientHeight);
    }
    left = Math.max(left, 0);
    top = Math.max(top, 0);
    right = Math.min(right, document.documentElement.clientWidth);
    bottom = Math.min(bottom, document.documentElement.clientHeight);
    return right > left && bottom > top ? [left, top, right - left, bottom - top] : null;
  }
  function report_motion() {
    if (!motion_handler) return;
    const lines = [];
    for (const el of document.querySelectorAll("[data-motion]")) {
      if (el.getAnimations({ subtree: true }).length === 0) continue;
      const r = el.getBoundingClientRect();
      const width = el.offsetWidth;
      const height = el.offsetHeight;
      const x = (r.left + r.right - width) / 2;
      const y = (r.top + r.bottom - height) / 2;
      const shown = shown_part(el, x, y, x + width, y + height);
      if (shown) lines.push([el.dataset.motion, ...[x, y, width, height, ...shown].map(px)].join(" "));
    }
    const report = lines.join("\n");
    if (report !== last_report) {
      last_report = report;
      motion_handler.postMessage(report);
    }
  }
  if (motion_handler) {
    addEventListener("scroll", report_motion, { capture: true, passive: true });
    addEventListener("resize", report_motion);
    addEventListener("load", report_motion);
    new ResizeObserver(report_motion).observe(document.documentElement);
  }
  document.addEventListener("visibilitychange", show_motion);
  show_motion();

  window.velmoraBridge = {
    apply,
    // Batches applied so far (tests wait on it).
    get applied() {
      return applied;
    },
    // The host's word on whether its window can be seen.
    window_shown(shown) {
      window_shown = shown;
      show_motion();
    },
  };
  const initial = document.getElementById("velmora-initial");
  if (initial) {
    for (const batch of JSON.parse(initial.textContent)) apply(batch);
  }
  if (transport === "http") stream();
})();
