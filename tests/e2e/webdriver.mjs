// The W3C WebDriver calls the window tests make (WebKitWebDriver on loopback).

// A caller of the driver at `base`: wd(method, route, body) answers the
// reply's value, or throws with the driver's error (60 s per call).
export function webdriverCaller(base) {
  return async function wd(method, route, body) {
    const res = await fetch(base + route, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json.value)}`);
    return json.value;
  };
}
