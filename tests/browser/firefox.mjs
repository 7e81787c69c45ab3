// The whole path in a real Firefox: Debian's firefox-esr, headless with a fresh profile, loads the
// test extension as a temporary add-on over its remote debugging protocol; the extension talks to
// the real wexo-host through native messaging, and the host runs the real proxy core.
//
//   node tests/browser/firefox.mjs --host PATH --register PATH [--core /usr/bin/v2ray]
//                                  [--firefox /usr/bin/firefox-esr]
//
// Exits 0 when every check passed; prints one line per check.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { args, check, failures, processesOf, waitFor } from './common.mjs';
import { RdpClient } from './rdp.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const hostName = 'com.wexo.host';
const extensionId = 'wexo-e2e@tests.wexo.app';
const firefoxPath = args.firefox || '/usr/bin/firefox-esr';
const corePath = args.core || '/usr/bin/v2ray';
const siteUrl = 'http://wexo-e2e.test/hello';
// Time limits for waits on a condition, generous for a loaded 2-core machine. The host has to
// end within 1 s of the disconnect; the check allows 2 s, still below the 3 s after which
// Firefox kills a host that has not ended by itself.
const kStartupMs = 120000;
const kSessionMs = 180000;
const kHostExitMs = 2000;
const kFirefoxExitMs = 30000;

function pids() {
  return fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number);
}

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return null;  // gone
  }
}

function parentOf(pid) {
  const stat = readProc(pid, 'stat');
  return stat === null ? -1 : Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

function argv(pid) {
  return (readProc(pid, 'cmdline') ?? '').split('\0').filter((a) => a !== '');
}

// Descriptor number -> what it refers to.
function descriptors(pid) {
  const fds = {};
  try {
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
      try {
        fds[fd] = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      } catch { /* closed meanwhile */ }
    }
  } catch { /* gone */ }
  return fds;
}

function coreProcesses(installDir) {
  return pids().filter((pid) => {
    const a = argv(pid);
    return a.includes('-c') && a.some((x) => x.startsWith(installDir));
  });
}

function descendants(root) {
  const children = new Map();
  for (const pid of pids()) {
    const parent = parentOf(pid);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(pid);
  }
  const found = [];
  for (let queue = [root]; queue.length > 0;) {
    for (const child of children.get(queue.shift()) ?? []) {
      found.push(child);
      queue.push(child);
    }
  }
  return found;
}

// Resolves with the promise's value, or with `fallback` when it has not settled within ms.
function within(promise, ms, fallback) {
  let timer;
  return Promise.race([promise, new Promise((r) => { timer = setTimeout(() => r(fallback), ms); })])
    .finally(() => clearTimeout(timer));
}

// The debugger server starts some time after Firefox: try until it answers or Firefox is gone.
async function connectDebugger(socketPath, firefox) {
  // sockaddr_un holds 108 bytes on Linux, the terminating NUL among them.
  if (Buffer.byteLength(socketPath) > 107) throw new Error(`socket path too long for a Unix socket: ${socketPath}`);
  const end = Date.now() + kStartupMs;
  for (;;) {
    if (spawnError) throw spawnError;
    if (firefox.exitCode !== null || firefox.signalCode !== null) throw new Error('Firefox exited at start-up');
    if (fs.existsSync(socketPath)) {
      try {
        return await RdpClient.connect(socketPath);
      } catch { /* not listening yet */ }
    }
    if (Date.now() > end) throw new Error(`no debugger server at ${socketPath}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function writeProfile(profile) {
  fs.mkdirSync(profile, { recursive: true });
  const prefs = {
    'devtools.debugger.remote-enabled': true,
    'devtools.chrome.enabled': true,
    'devtools.debugger.prompt-connection': false,
    // Nothing but the test on the network: no updates, telemetry, remote settings or start page.
    'app.update.auto': false,
    'app.update.enabled': false,
    'browser.shell.checkDefaultBrowser': false,
    'browser.startup.page': 0,
    'browser.startup.homepage_override.mstone': 'ignore',
    'browser.newtabpage.enabled': false,
    'browser.safebrowsing.malware.enabled': false,
    'browser.safebrowsing.phishing.enabled': false,
    'browser.safebrowsing.downloads.enabled': false,
    'browser.safebrowsing.update.enabled': false,
    'datareporting.policy.dataSubmissionEnabled': false,
    'datareporting.healthreport.uploadEnabled': false,
    'toolkit.telemetry.enabled': false,
    'toolkit.telemetry.unified': false,
    'extensions.update.enabled': false,
    'extensions.getAddons.cache.enabled': false,
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'network.dns.disablePrefetch': true,
    'network.prefetch-next': false,
    'services.settings.server': 'data:,',
    'app.normandy.enabled': false,
    'dom.push.connection.enabled': false,
    'browser.region.network.url': '',
    'browser.topsites.contile.enabled': false,
    'extensions.systemAddon.update.enabled': false,
    'extensions.blocklist.enabled': false,
    'media.gmp-manager.updateEnabled': false,
    'network.trr.mode': 5,
    'dom.security.https_first': false,
  };
  fs.writeFileSync(path.join(profile, 'user.js'),
    Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
}

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'wexo-firefox-')));
const env = { ...process.env, HOME: home, TMPDIR: home, XDG_CONFIG_HOME: path.join(home, '.config'),
  MOZ_CRASHREPORTER_DISABLE: '1' };
const installDir = path.join(home, 'Library', 'Application Support', 'Wexo');
const installedHost = path.join(installDir, 'bin', 'wexo-host');
const manifest = path.join(home, '.mozilla', 'native-messaging-hosts', `${hostName}.json`);
const socketPath = path.join(home, 'debugger.sock');
const profile = path.join(home, 'profile');
const hostLog = path.join(home, 'wexo_host_debug.log');

// Install the host and the core for this temporary user, the way a user does.
const reg = spawnSync(args.register, ['--host', args.host, '--browser', 'firefox',
  '--firefox-id', extensionId, '--core', corePath], { env, encoding: 'utf8' });
check('wexo-register installs the host', reg.status === 0, reg.stderr + reg.stdout);
let allowed;
try {
  allowed = JSON.parse(fs.readFileSync(manifest, 'utf8')).allowed_extensions;
} catch (e) {
  allowed = String(e);
}
check('manifest written where Firefox reads it, with allowed_extensions',
  JSON.stringify(allowed) === JSON.stringify([extensionId]), allowed);

// The site behind the proxy: the core's outbound redirects every connection here.
let siteVisits = 0;
const site = http.createServer((req, res) => {
  if (req.url === '/hello') siteVisits++;
  if (req.url === '/generate_204') { res.writeHead(204); res.end(); return; }
  res.writeHead(200, { 'content-type': 'text/plain' });
  res.end(`hello from ${req.headers.host}${req.url}`);
});
await new Promise((r) => site.listen(0, '127.0.0.1', r));
const outbound = { protocol: 'freedom', settings: { redirect: `127.0.0.1:${site.address().port}` }, tag: 'proxy' };

// The extension reports each stage here and waits for the answer before it goes on.
let finish;
const finished = new Promise((r) => { finish = r; });
const stages = {
  async started(s) {
    check('PING answered', s.ping.status === 'pong' && s.ping.data === 'pong', s.ping);
    check('START gives a port', s.start.status === 'ok' && Number.isInteger(s.start.port), s.start);
    check('fetch through the SOCKS port reaches the local site by name',
      s.fetchThroughProxy?.ok && s.fetchThroughProxy.body === 'hello from wexo-e2e.test/hello' &&
      s.fetchThroughProxy.proxiedTo === s.start.port, s.fetchThroughProxy);
    inspectHostAndCore();
  },
  async disconnected(s) {
    check('TEST ok with a latency', s.test.status === 'ok' && Number.isInteger(s.test.data), s.test);
    check('STOP ok', s.stop.status === 'ok', s.stop);
    // Sent to the same port as before, it fails there: the site sees no second visit.
    check('fetch through the SOCKS port fails after STOP',
      !s.fetchAfterStop.ok && s.fetchAfterStop.proxiedTo === s.start.port && siteVisits === 1,
      { ...s.fetchAfterStop, siteVisits });
    const gone = await waitFor(() => processesOf(installedHost).length === 0, kHostExitMs);
    const ms = Date.now() - s.disconnectedAt;
    check(`host exited ${ms} ms after the disconnect (bound ${kHostExitMs} ms)`, gone && ms <= kHostExitMs,
      processesOf(installedHost));
    check('no core process left', coreProcesses(installDir).length === 0, coreProcesses(installDir));
  },
  async done(s) {
    check('sendNativeMessage PING', s.sendNative.status === 'pong' && s.sendNative.id === '9', s.sendNative);
    const gone = await waitFor(() => processesOf(installedHost).length === 0, kHostExitMs);
    check('one-message host exited', gone, processesOf(installedHost));
    const log = fs.existsSync(hostLog) ? fs.readFileSync(hostLog, 'utf8') : '';
    const ends = log.split('\n').filter((l) => l.endsWith('Stdin closed (Browser exited). Exiting.')).length;
    check('both hosts ended on the end of their input', ends === 2, `${ends} in ${hostLog}`);
    finish(true);
  },
  async failed(e) {
    check('extension session', false, e);
    finish(false);
  },
};

// While the long-lived core runs: Firefox starts the host with the manifest's path and the add-on's
// id as arguments and an extra descriptor; the core gets neither.
function inspectHostAndCore() {
  const [host] = processesOf(installedHost);
  const core = coreProcesses(installDir).find((pid) => parentOf(pid) === host);
  const hostArgs = argv(host);
  check('Firefox starts the host with the manifest path and the add-on id',
    hostArgs[1] === manifest && hostArgs[2] === extensionId, hostArgs);
  const hostFds = descriptors(host);
  const handed = Object.entries(hostFds).filter(([fd, target]) => Number(fd) > 2 && /^(pipe|socket):/.test(target));
  check('Firefox hands the host a descriptor beyond 0, 1, 2', handed.length > 0, hostFds);
  console.log(`     host ${host}: ${JSON.stringify(hostFds)}`);
  if (core === undefined) {
    check('the host runs the core', false, coreProcesses(installDir));
    return;
  }
  const coreArgs = argv(core);
  check('the core gets neither the manifest path nor the add-on id',
    !coreArgs.some((a) => a.includes(manifest) || a.includes(extensionId)), coreArgs);
  // The core opens descriptors of its own past 2; none may be one the host holds (a pipe from
  // Firefox, the diagnostic log). Its own standard streams are the null device and the core log.
  const coreFds = descriptors(core);
  const hostObjects = new Set(Object.values(hostFds).filter((t) => t !== '/dev/null'));
  const shared = Object.entries(coreFds).filter(([, target]) => hostObjects.has(target));
  check('the core holds no descriptor of the host', shared.length === 0, { shared, coreFds });
  const coreLog = path.join(installDir, 'config', 'wexo.log');
  check('the core\'s standard streams are the null device and the core log',
    coreFds[0] === '/dev/null' && coreFds[1] === coreLog && coreFds[2] === coreLog, coreFds);
  console.log(`     core ${core}: ${JSON.stringify(coreFds)}`);
}

const driver = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', async () => {
    const stage = stages[req.url.slice(1)];
    try {
      if (stage) await stage(JSON.parse(body));
      else check(`known stage ${req.url}`, false);
    } catch (e) {
      check(`stage ${req.url}`, false, String(e.stack));
      finish(false);
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end('{}');
  });
});
await new Promise((r) => driver.listen(0, '127.0.0.1', r));

// The add-on is a copy with the session's parameters beside it.
const addon = path.join(home, 'extension');
fs.cpSync(path.join(here, 'firefox-extension'), addon, { recursive: true });
fs.writeFileSync(path.join(addon, 'params.json'), JSON.stringify({
  hostName, outbound, siteUrl, driver: `http://127.0.0.1:${driver.address().port}` }));
writeProfile(profile);

const started = Date.now();
const firefoxOutput = path.join(home, 'firefox.log');
const outputFd = fs.openSync(firefoxOutput, 'a');
const firefox = spawn(firefoxPath, ['-headless', '-no-remote', '-profile', profile,
  '-start-debugger-server', socketPath], { env, stdio: ['ignore', outputFd, outputFd] });
fs.closeSync(outputFd);
let spawnError = null;
firefox.on('error', (e) => { spawnError = e; });
let rdp;
try {
  rdp = await connectDebugger(socketPath, firefox);
  const root = await rdp.request('root', 'getRoot');
  const installed = await rdp.request(root.addonsActor, 'installTemporaryAddon', { addonPath: addon });
  check('Firefox loads the test extension as a temporary add-on', installed.addon?.id === extensionId, installed);
  const ok = await within(finished, kSessionMs, null);
  if (ok === null) check('extension session ended', false, `no report within ${kSessionMs / 1000} s`);
} catch (e) {
  check('Firefox session', false, String(e));
} finally {
  rdp?.close();
  await endFirefox();
  site.close();
  driver.close();
}

// Ends Firefox and everything it started: SIGTERM lets it shut down in order; whatever is still
// there after that gets SIGKILL, by pid.
async function endFirefox() {
  if (firefox.pid === undefined) return;  // never started
  const family = [...descendants(firefox.pid), ...processesOf(installedHost), ...coreProcesses(installDir)];
  if (firefox.exitCode === null && firefox.signalCode === null) {
    const exited = new Promise((r) => firefox.once('exit', r));
    firefox.kill('SIGTERM');
    if ((await within(exited, kFirefoxExitMs, 'timeout')) === 'timeout') {
      check(`Firefox ends within ${kFirefoxExitMs / 1000} s of SIGTERM`, false);
      firefox.kill('SIGKILL');
    }
  }
  const alive = (pid) => !/^\S+ \(.*\) [ZX]/.test(readProc(pid, 'stat') ?? '1 (gone) X');
  await waitFor(() => !family.some(alive), kFirefoxExitMs);
  const left = family.filter(alive);
  check('no process of the session left after Firefox ended', left.length === 0,
    left.map((pid) => `${pid} ${argv(pid).join(' ')}`));
  for (const pid of left) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch { /* gone */ }
  }
}

const version = spawnSync(firefoxPath, ['--version'], { env, encoding: 'utf8' }).stdout?.trim() || firefoxPath;
console.log(`firefox test (${version}): ` +
  `${failures() === 0 ? 'passed' : `${failures()} failed`} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
if (failures() === 0) fs.rmSync(home, { recursive: true, force: true });
else console.log(`left ${home} for inspection (host log: ${hostLog}, Firefox output: ${firefoxOutput})`);
process.exit(failures() === 0 ? 0 : 1);
