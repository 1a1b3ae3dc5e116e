// The real front door with the embedded desk page, run by the test-only
// program frontdoor_harness, whose desk the tests script line by line on its
// standard input.
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { repoRoot } from './hub.mjs';

export const harnessBinary = process.env.ZORVIN_FRONTDOOR_HARNESS || path.join(repoRoot, 'build', 'frontdoor_harness');
const START_LIMIT_MS = 10000;

// Ports for the tests' servers: below Linux's default range for the local ports
// of outgoing connections (32768-60999), so that no loopback connection of the
// test run takes one before the server binds it.
const FREE_PORT_LOW = 20000;
const FREE_PORT_HIGH = 32768;
const FREE_PORT_TRIES = 200;

function bindable(port, host) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', (error) => resolve(host === '::' && error.code === 'EAFNOSUPPORT'));
    server.listen({ port, host, exclusive: true }, () => server.close(() => resolve(true)));
  });
}

// A TCP port that nothing uses right now, on 127.0.0.1 and on the IPv6
// wildcard (the front door listens on both).
export async function freePort() {
  for (let i = 0; i < FREE_PORT_TRIES; i++) {
    const port = FREE_PORT_LOW + Math.floor(Math.random() * (FREE_PORT_HIGH - FREE_PORT_LOW));
    if ((await bindable(port, '127.0.0.1')) && (await bindable(port, '::'))) return port;
  }
  throw new Error(`no free port between ${FREE_PORT_LOW} and ${FREE_PORT_HIGH}`);
}

// Starts the harness on the given port (a free one when 0); the desk's
// address is computed for that port, as the hub does for its own. upstream
// is the base URL of the API backend and web frontend it passes the rest to.
export async function startHarness(port = 0, upstream = '') {
  const chosen = port || (await freePort());
  const args = ['--port', String(chosen), '--threads', '2'];
  if (upstream) args.push('--api', upstream, '--web', upstream);
  const child = spawn(harnessBinary, args, {
    env: { ...process.env, ZORVIN_HUB_PORT: String(chosen) },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const harness = {
    port: chosen,
    updatesStarted: 0,
    get url() {
      return `http://127.0.0.1:${this.port}`;
    },
    // Carries out one command and resolves when the harness says "ok".
    command(fields) {
      return new Promise((resolve, reject) => {
        waiting.push({ want: 'ok', resolve, reject });
        child.stdin.write(JSON.stringify(fields) + '\n');
      });
    },
    // The desk as the status document shows it: "running" with its detail, or
    // another phase at a step; "available" offers an update.
    async show({ phase, step = '', detail = '', update = '' }) {
      if (phase === 'running') await this.command({ op: 'set', phase, detail });
      else {
        await this.command({ op: 'step', step, detail });
        if (phase !== 'starting') await this.command({ op: 'set', phase, detail: '' });
      }
      if (update === 'available') {
        await this.command({ op: 'offer', version: '2026.12.1.1', url: 'http://127.0.0.1:9/zorvin.tar.gz', signature: 'c2lnbmF0dXJl' });
      }
    },
    // Resolves at the harness's next line that begins with the text.
    waitFor(text) {
      return new Promise((resolve, reject) => waiting.push({ want: text, resolve, reject }));
    },
    // Ends the program, and with it the server and every connection.
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await ended;
    },
  };
  lines.on('line', (line) => {
    if (line === 'update started') harness.updatesStarted++;
    const next = waiting[0];
    if (next && line.startsWith(next.want)) {
      waiting.shift();
      next.resolve(line);
    }
  });
  child.once('exit', (code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`frontdoor_harness ended (${code})`));
  });
  let timer;
  const listening = new Promise((resolve, reject) => {
    waiting.push({ want: 'listening', resolve, reject });
    timer = setTimeout(() => reject(new Error('frontdoor_harness did not listen')), START_LIMIT_MS);
  });
  try {
    await listening;
  } finally {
    clearTimeout(timer);
  }
  return harness;
}
