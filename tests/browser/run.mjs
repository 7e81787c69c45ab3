// The whole path in a real browser: Chromium loads the test extension, which talks to the real
// wexo-host through native messaging; the host runs the real proxy core.
//
//   node tests/browser/run.mjs --host PATH --register PATH [--core /usr/bin/v2ray]
//
// Exits 0 when every check passed; prints one line per check.

import { chromium } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { args, check, failures, processesOf as hostProcesses, waitFor } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const hostName = 'com.wexo.host';
const extensionId = 'fcobmboopjnbplechnhddmgeadpfjdje';
const chromiumPath = args.chromium || '/usr/bin/chromium';
const corePath = args.core || '/usr/bin/v2ray';

function coreProcesses(home) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (cmd.includes(path.join(home, 'Library')) && cmd.includes('-c')) found.push(`${pid} ${cmd.split('\0').join(' ')}`);
    } catch { /* gone */ }
  }
  return found;
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'wexo-browser-'));
// Chromium keeps a Unix socket at $TMPDIR/org.chromium.Chromium.XXXXXX/SingletonSocket, and such a
// path may not exceed 107 bytes: under a deep checkout TMPDIR is a short folder of its own.
const tmp = Buffer.byteLength(home) + 45 > 107 ? fs.mkdtempSync('/tmp/wexo-b-') : home;
const env = { ...process.env, HOME: home, TMPDIR: tmp, XDG_CONFIG_HOME: path.join(home, '.config') };
const userDataDir = path.join(home, '.config', 'chromium');
fs.mkdirSync(userDataDir, { recursive: true });

// Install the host and the core for this temporary user, the way a user does.
const reg = spawnSync(args.register, ['--host', args.host, '--browser', 'chromium',
  '--extension-id', extensionId, '--core', corePath], { env, encoding: 'utf8' });
check('wexo-register installs the host', reg.status === 0, reg.stderr + reg.stdout);
const installedHost = path.join(home, 'Library', 'Application Support', 'Wexo', 'bin', 'wexo-host');
const manifest = path.join(userDataDir, 'NativeMessagingHosts', `${hostName}.json`);
check('manifest written where Chromium reads it', fs.existsSync(manifest));

// The site behind the proxy: the core's outbound redirects every connection here.
const server = http.createServer((req, res) => {
  if (req.url === '/generate_204') { res.writeHead(204); res.end(); return; }
  res.writeHead(200, { 'content-type': 'text/plain' });
  res.end(`hello from ${req.headers.host}${req.url}`);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const outbound = { protocol: 'freedom', settings: { redirect: `127.0.0.1:${server.address().port}` }, tag: 'proxy' };

const started = Date.now();
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: chromiumPath,
  headless: false,
  env,
  ignoreDefaultArgs: ['--disable-extensions'],
  args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--disable-extensions-except=${path.join(here, 'extension')}`,
    `--load-extension=${path.join(here, 'extension')}`],
});
try {
  let [worker] = context.serviceWorkers();
  if (!worker) worker = await context.waitForEvent('serviceworker', { timeout: 15000 });
  check('test extension has the fixed id', worker.url().startsWith(`chrome-extension://${extensionId}/`), worker.url());

  const s = await worker.evaluate(([h, o, u]) => globalThis.runSession(h, o, u),
    [hostName, outbound, 'http://wexo-e2e.test/hello']);
  check('PING answered', s.ping.status === 'pong' && s.ping.data === 'pong', s.ping);
  check('START gives a port', s.start.status === 'ok' && Number.isInteger(s.start.port), s.start);
  check('fetch through the proxy reaches the local site by name',
    s.fetchThroughProxy?.ok && s.fetchThroughProxy.body === 'hello from wexo-e2e.test/hello', s.fetchThroughProxy);
  check('TEST ok with a latency', s.test.status === 'ok' && Number.isInteger(s.test.data), s.test);
  check('STOP ok', s.stop.status === 'ok', s.stop);
  check('fetch after STOP fails at the proxy', !s.fetchAfterStop.ok && /Failed to fetch/.test(s.fetchAfterStop.error),
    s.fetchAfterStop);

  const gone = await waitFor(() => hostProcesses(installedHost).length === 0, 1000);
  check('host exited within 1 s of the disconnect', gone, hostProcesses(installedHost));
  check('no core process left', coreProcesses(home).length === 0, coreProcesses(home));

  const one = await worker.evaluate(([h]) => globalThis.sendOne(h, { id: '9', cmd: 'PING' }), [hostName]);
  check('sendNativeMessage PING', one.status === 'pong' && one.id === '9', one);
  const gone2 = await waitFor(() => hostProcesses(installedHost).length === 0, 1000);
  check('one-message host exited', gone2, hostProcesses(installedHost));
} catch (e) {
  check('browser session', false, String(e));
} finally {
  await context.close();
  server.close();
}
console.log(`browser test: ${failures() === 0 ? 'passed' : `${failures()} failed`} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
if (failures() === 0) {
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(tmp, { recursive: true, force: true });
} else {
  console.log(`left ${home} for inspection (log: ${path.join(tmp, 'wexo_host_debug.log')})`);
}
process.exit(failures() === 0 ? 0 : 1);
