// Test extension for Firefox: runs the whole session as soon as it is loaded and reports each
// stage to the test driver, whose answer it awaits before going on. params.json, written by the
// driver next to this file, names the host, the outbound, the site and the driver's address.

async function report(params, stage, data) {
  const r = await fetch(`${params.driver}/${stage}`, { method: 'POST', body: JSON.stringify(data ?? {}) });
  return r.json();
}

// Connects to the host and returns a small client: request(msg) resolves with the reply that
// carries msg.id; disconnect() ends the connection.
function connect(hostName) {
  const port = browser.runtime.connectNative(hostName);
  const waiting = new Map();
  let disconnected = null;
  port.onMessage.addListener((reply) => {
    const resolve = waiting.get(reply.id);
    if (resolve) {
      waiting.delete(reply.id);
      resolve(reply);
    }
  });
  port.onDisconnect.addListener((p) => {
    disconnected = p.error ? p.error.message : 'disconnected';
    for (const resolve of waiting.values()) resolve({ disconnected });
    waiting.clear();
  });
  return {
    request(msg) {
      return new Promise((resolve) => {
        if (disconnected) return resolve({ disconnected });
        waiting.set(msg.id, resolve);
        port.postMessage(msg);
      });
    },
    disconnect() { port.disconnect(); },
  };
}

// Requests to the site's name go to the SOCKS port, the name unresolved (proxyDNS), so that only
// the core can resolve it; everything else, the driver above all, goes direct.
let socksPort = 0;
let siteHost = '';
let proxiedTo = null;  // the SOCKS port the last request to the site was sent to
browser.proxy.onRequest.addListener((details) => {
  if (new URL(details.url).hostname !== siteHost) return { type: 'direct' };
  proxiedTo = socksPort;
  return { type: 'socks', host: '127.0.0.1', port: socksPort, proxyDNS: true };
}, { urls: ['<all_urls>'] });

async function fetchText(url) {
  proxiedTo = null;
  try {
    const r = await fetch(url, { cache: 'no-store' });
    return { ok: true, status: r.status, body: await r.text(), proxiedTo };
  } catch (e) {
    return { ok: false, error: String(e), proxiedTo };
  }
}

function sendOne(hostName, msg) {
  return browser.runtime.sendNativeMessage(hostName, msg).catch((e) => ({ error: String(e) }));
}

async function runSession(params) {
  siteHost = new URL(params.siteUrl).hostname;
  const host = connect(params.hostName);
  const s = {};
  s.ping = await host.request({ id: '1', cmd: 'PING' });
  s.start = await host.request({ id: '2', cmd: 'START', config: params.outbound });
  if (s.start.status === 'ok') {
    socksPort = s.start.port;
    s.fetchThroughProxy = await fetchText(params.siteUrl);
  }
  await report(params, 'started', s);  // the driver looks at the host and its core meanwhile
  s.test = await host.request({ id: '3', cmd: 'TEST', config: params.outbound });
  s.stop = await host.request({ id: '4', cmd: 'STOP' });
  s.fetchAfterStop = await fetchText(params.siteUrl);
  host.disconnect();
  s.disconnectedAt = Date.now();
  await report(params, 'disconnected', s);  // the driver waits for the host to end
  s.sendNative = await sendOne(params.hostName, { id: '9', cmd: 'PING' });
  await report(params, 'done', s);
}

(async () => {
  let params;
  try {
    params = await (await fetch(browser.runtime.getURL('params.json'))).json();
    await runSession(params);
  } catch (e) {
    if (params) await report(params, 'failed', { error: String(e), stack: e.stack });
  }
})();
