// The page's only road to the native side: the host injects window.__KIVO__
// before any of the page's scripts run.
//
// invoke(name, args) settles with the command's JSON result or fails with its
// error (a text for the program's own commands). listen(eventName, handler)
// settles with an unlisten function and calls handler({event, payload}) for
// every delivery. Both always return a promise, even when the host is absent.

export function invoke(name, args) {
  try {
    return Promise.resolve(window.__KIVO__.invoke(name, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

export function listen(eventName, handler) {
  try {
    return Promise.resolve(window.__KIVO__.listen(eventName, handler));
  } catch (err) {
    return Promise.reject(err);
  }
}
