// Test extension: the browser test calls these functions in the service worker.

// Connects to the host and returns a small client: request(msg) resolves with the reply that
// carries msg.id; disconnect() ends the connection.
function connect(hostName) {
  const port = chrome.runtime.connectNative(hostName);
  const waiting = new Map();
  let disconnected = null;
  port.onMessage.addListener((reply) => {
    const resolve = waiting.get(reply.id);
    if (resolve) {
      waiting.delete(reply.id);
      resolve(reply);
    }
  });
  port.onDisconnect.addListener(() => {
    disconnected = chrome.runtime.lastError ? chrome.runtime.lastError.message : 'disconnected';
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

async function setSocksProxy(port) {
  await chrome.proxy.settings.set({
    value: { mode: 'fixed_servers', rules: { singleProxy: { scheme: 'socks5', host: '127.0.0.1', port } } },
    scope: 'regular',
  });
}

async function fetchText(url) {
  try {
    const r = await fetch(url, { cache: 'no-store' });
    return { ok: true, status: r.status, body: await r.text() };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
}

// The whole session: PING, START, a fetch through the proxy, TEST, STOP, a fetch that fails.
globalThis.runSession = async (hostName, outbound, url) => {
  const steps = {};
  const host = connect(hostName);
  steps.ping = await host.request({ id: '1', cmd: 'PING' });
  steps.start = await host.request({ id: '2', cmd: 'START', config: outbound });
  if (steps.start.status === 'ok') {
    await setSocksProxy(steps.start.port);
    steps.fetchThroughProxy = await fetchText(url);
  }
  steps.test = await host.request({ id: '3', cmd: 'TEST', config: outbound });
  steps.stop = await host.request({ id: '4', cmd: 'STOP' });
  steps.fetchAfterStop = await fetchText(url);
  await chrome.proxy.settings.clear({ scope: 'regular' });
  host.disconnect();
  return steps;
};

// One message, one host process.
globalThis.sendOne = (hostName, msg) =>
  new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(hostName, msg, (reply) => {
      resolve(reply === undefined ? { error: chrome.runtime.lastError?.message } : reply);
    });
  });
