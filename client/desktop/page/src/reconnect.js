// Connecting again by itself after a call was lost without the user's
// choice: the first try at once, then after growing waits, with a countdown
// on the status line, until it is back, the user stops it, or the server
// says no (a kick, a ban, a refusal, a wrong password). Once back, the call
// is put back as it was: the same channel, the same mute and deafen.
//
// The core below knows nothing of the page: the connection module tells it
// what happens (noteConnect, noteEnding, noteState, noteWhereabouts) and it
// acts through the functions it was made with, so its rules are tested in
// Node alone.

// Seconds to wait before each try: the first at once, the last repeated.
export const RETRY_WAITS_S = [0, 1, 2, 4, 8, 15, 30];

export function retryWait(attempt) {
  return RETRY_WAITS_S[Math.min(Math.max(attempt, 1), RETRY_WAITS_S.length) - 1];
}

// The Reject types that ask for a password (wrong user or server password).
const PASSWORD_REJECTS = new Set([3, 4]);

const text = (value) => (typeof value === 'string' ? value.trim() : '');

// Why a connection ended, in plain words, for the status line; null when
// the reason needs no words (the user's own disconnect) or is unknown. A
// reason keeps its own closing mark, if it has one.
export function endingText(ending) {
  const message = text(ending?.message);
  const sender = text(ending?.senderName) || 'the server';
  const because = (what) => (message === '' ? `${what}.` : `${what}: ${message}${/[.!?]$/.test(message) ? '' : '.'}`);
  switch (ending?.reason) {
    case 'closed':
      return 'Connection lost: the server closed the connection.';
    case 'network':
      return because('Connection lost');
    case 'timeout':
      return 'Connection lost: the server stopped answering.';
    case 'rejected':
      return because('The server refused the connection');
    case 'kicked':
      return because(`Kicked by ${sender}`);
    case 'banned':
      return because(`Banned by ${sender}`);
    case 'bridge':
      return 'Connection bridge stopped unexpectedly.';
    default:
      return null;
  }
}

// What follows an ending: "retry", "password" (a reconnect refused for its
// password: stop and ask), or "stop".
export function endingOutcome(ending) {
  switch (ending?.reason) {
    case 'user':
    case 'kicked':
    case 'banned':
      return 'stop';
    case 'rejected':
      return PASSWORD_REJECTS.has(ending.rejectType) ? 'password' : 'stop';
    default:
      return 'retry';
  }
}

// deps: connect(call) starts a connect with the call's server, user name and
// password; restore(whereabouts) puts the call back once it is connected;
// askPassword(call) opens the password dialog; show(status) shows
// {text, retrying} on the status line (text null: only the buttons change);
// every(ms, fn) / cancel(timer) run a repeating timer; now() is the time in
// ms.
export function createReconnector(deps) {
  // The last call: its server record, user name and the password typed for
  // it, held here in memory only, for the life of the page.
  let call = null;
  // Where the user was on the last connection that reached Connected.
  let whereabouts = null;
  let connected = false;
  // While reconnecting: the loss text, the attempt number, and the time of
  // the next try (null while a try is under way).
  let run = null;
  let ending = null;
  let timer = null;
  // The text of an end that stopped at Connection error, shown again at the
  // Disconnected that follows it.
  let told = null;

  function stopTimer() {
    if (timer !== null) deps.cancel(timer);
    timer = null;
  }

  function countdown() {
    const name = call.server.name;
    if (run.due === null) return `${run.lost} Reconnecting to ${name} (attempt ${run.attempt}).`;
    const left = Math.max(0, Math.ceil((run.due - deps.now()) / 1000));
    return `${run.lost} Reconnecting to ${name} in ${left} s (attempt ${run.attempt}).`;
  }

  function tick() {
    if (!run || run.due === null) return;
    if (deps.now() >= run.due) {
      tryNow();
      return;
    }
    deps.show({ text: countdown(), retrying: true });
  }

  function tryNow() {
    if (!run) return;
    stopTimer();
    run.due = null;
    run.dialled = false;
    const thisTry = ++run.tries;
    const current = () => run !== null && run.due === null && run.tries === thisTry;
    // The connect goes at once, so that the events of this try find it
    // under way; its own "Connecting to..." gives way to the reconnect's
    // line, and a connect that could not even be started fails this try as
    // an ending would.
    let started;
    try {
      started = Promise.resolve(deps.connect(call));
    } catch (err) {
      started = Promise.reject(err);
    }
    if (current()) deps.show({ text: countdown(), retrying: true });
    started.catch(() => {
      if (current()) schedule(run.attempt + 1);
    });
  }

  function schedule(attempt) {
    run.attempt = attempt;
    const wait = retryWait(attempt);
    if (wait === 0) {
      tryNow();
      return;
    }
    run.due = deps.now() + wait * 1000;
    deps.show({ text: countdown(), retrying: true });
    stopTimer();
    timer = deps.every(250, tick);
  }

  function stop(textShown) {
    const was = run;
    run = null;
    stopTimer();
    if (was && textShown !== undefined) deps.show({ text: textShown, retrying: false });
    else if (was) deps.show({ text: `Stopped reconnecting to ${call.server.name}.`, retrying: false });
  }

  // A connect left the page: a new call, unless it is one of this machine's
  // own tries, which keep the call and its whereabouts.
  function noteConnect(server, username, password) {
    const own = run !== null && run.due === null && call && call.server === server;
    if (own) return;
    if (run) stop(undefined);
    call = { server, username, password: typeof password === 'string' ? password : '' };
    whereabouts = null;
  }

  // The sidecar's connection_ended (or the bridge's end): acted on at the
  // state change that follows, which the connection module shows first.
  function noteEnding(payload) {
    ending = payload;
  }

  function noteState(state) {
    if (state === 3) {
      connected = true;
      ending = null;
      if (!run) return;
      const back = whereabouts;
      run = null;
      stopTimer();
      deps.show({ text: 'Reconnected.', retrying: false });
      deps.restore(back);
      return;
    }
    if (state === 1 || state === 2) {
      told = null;
      if (!run || run.due !== null) return;
      // a try under way says it is one, in place of the bare state label
      run.dialled = true;
      deps.show({ text: countdown(), retrying: true });
      return;
    }
    // An end comes as Connection error, then Disconnected: what was told
    // of it stays on the status line through both.
    if (told !== null && !run && !connected) {
      deps.show({ text: told, retrying: false });
      if (state === 0) told = null;
      return;
    }
    const wasConnected = connected;
    connected = false;
    const end = ending;
    ending = null;
    if (!call) return;
    if (!run && !wasConnected) return; // a first connect that failed: as today
    // Every end the sidecar sees comes with its reason; one without (an
    // older sidecar) is left as it always was.
    if (!end && !run) return;
    const outcome = end ? endingOutcome(end) : 'retry';
    if (outcome === 'password') {
      stop(endingText(end) ?? undefined);
      deps.askPassword(call);
      return;
    }
    if (outcome === 'stop') {
      const shown = endingText(end);
      if (run) stop(shown ?? undefined);
      else if (shown !== null) deps.show({ text: shown, retrying: false });
      if (shown !== null && state === 4) told = shown;
      return;
    }
    if (run) {
      // A try failed once its connect was under way; the end of the lost
      // connection itself (state 4, then 0) and a state change while
      // already waiting add nothing.
      if (run.due === null && run.dialled) schedule(run.attempt + 1);
      else deps.show({ text: countdown(), retrying: true });
      return;
    }
    run = { lost: endingText(end) ?? 'Connection lost.', attempt: 1, due: null, tries: 0 };
    schedule(1);
  }

  return {
    noteConnect,
    noteEnding,
    noteState,
    // While connected: where the user is, for putting the call back.
    noteWhereabouts(where) {
      if (connected) whereabouts = where;
    },
    // A try met a certificate that is not trusted (a new one, say): the
    // tries stop and the certificate's question is asked, as for a connect
    // of the user's own.
    noteCertificate() {
      if (!run) return;
      run = null;
      stopTimer();
      deps.show({ text: null, retrying: false });
    },
    reconnectNow: tryNow,
    stop: () => stop(undefined),
    // The user's own disconnect: nothing is tried again, and the call is
    // forgotten with its password.
    cancel() {
      run = null;
      stopTimer();
      call = null;
      whereabouts = null;
    },
    retrying: () => run !== null,
  };
}

// The page's one reconnector, bound to the status line and its two buttons.
let reconnector = null;

// text null leaves the status line to whoever speaks next.
function showOnStatusLine({ text, retrying }) {
  if (text !== null) document.getElementById('status-line').textContent = text;
  document.getElementById('reconnect-controls').hidden = !retrying;
}

// connect(call), restore(whereabouts) and askPassword(call) as above; the
// timers are the window's.
export function startReconnect({ connect, restore, askPassword }) {
  reconnector = createReconnector({
    connect,
    restore,
    askPassword,
    show: showOnStatusLine,
    every: (ms, fn) => setInterval(fn, ms),
    cancel: (timer) => clearInterval(timer),
    now: () => Date.now(),
  });
  const controls = document.getElementById('reconnect-controls');
  document.getElementById('reconnect-now-btn').addEventListener('click', () => reconnector.reconnectNow());
  document.getElementById('reconnect-stop-btn').addEventListener('click', () => reconnector.stop());
  controls.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    reconnector.stop();
  });
  return reconnector;
}

export function theReconnector() {
  return reconnector;
}
