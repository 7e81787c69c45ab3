// What the browser tests share: their command line, their check lines and waits on a condition.

import fs from 'node:fs';

// `--name value` pairs of the command line, by name.
export const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []));

// Prints one line per check, with the detail of a failed one; failures() counts them.
let failed = 0;
export function check(name, ok, detail) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || detail === undefined ? '' : ': ' + JSON.stringify(detail)}`);
  if (!ok) failed++;
}
export const failures = () => failed;

// Polls fn until it returns something truthy or ms have passed; resolves with its last value.
export async function waitFor(fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The pids of the processes running the executable at `exe` (a resolved path).
export function processesOf(exe) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) === exe) found.push(Number(pid));
    } catch { /* not ours or gone */ }
  }
  return found;
}
