// The whole clinic as "make run" gives it: tools/run-demo runs the built hub
// on the demo tree (as the unprivileged user when we are root) with the real
// PostgreSQL 15, the sample backend and frontend, on free ports and a state
// folder of its own, and seeds the demo clinic. The tests' own accounts are
// added through the sample backend's account functions (seed_accounts.py).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './harness.mjs';
import { repoRoot } from './hub.mjs';

export const buildDir = process.env.ZORVIN_BUILD_DIR || path.join(repoRoot, 'build');
// The first start creates the database cluster and its schema.
const START_LIMIT_MS = 240000;
const STOP_LIMIT_MS = 30000;
const OPEN_LINE = 'run-demo: the clinic is open at';
// run-demo shows the demo accounts last, after the clinic opened.
const ACCOUNTS_LINE = 'run-demo: the demo accounts (kept in ';
const PORT_NAMES = ['ZORVIN_HUB_PORT', 'ZORVIN_PG_PORT', 'ZORVIN_API_PORT', 'ZORVIN_WEB_PORT', 'ZORVIN_REST_PORT'];

export const DEMO = { doctor: 'doctor@demo.zorvin.test', staff: 'staff@demo.zorvin.test', clinic: 'عيادة Zorvin التجريبية' };

function run(argv, options, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { ...options, stdio: ['pipe', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve(output) : reject(new Error(`${argv.join(' ')}: ${code}\n${output}`))));
    child.stdin.end(input);
  });
}

function waitForExit(child, limitMs) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('tools/run-demo did not stop')), limitMs);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

// The accounts with their passwords that run-demo showed, whole lines only,
// after its accounts line.
function accountsShown(output) {
  const passwords = {};
  const start = output.indexOf(ACCOUNTS_LINE);
  if (start < 0) return passwords;
  for (const [, email, password] of output.slice(start).matchAll(/^ {2}(\S+@\S+) {2}(\S+)\n/gm)) passwords[email] = password;
  return passwords;
}

// Starts the clinic and resolves once it runs with the demo accounts seeded:
// { url, passwords (by e-mail), addAccounts(wanted), stop() }.
export async function startClinic() {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvin-browser-clinic-'));
  fs.chmodSync(state, 0o755);
  const ports = {};
  for (const name of PORT_NAMES) ports[name] = String(await freePort());
  const env = { ...process.env, ...ports, ZORVIN_DEMO_STATE: state };
  const demo = spawn(path.join(repoRoot, 'tools', 'run-demo'), [buildDir], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const opened = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the clinic did not open:\n${output}`)), START_LIMIT_MS);
    const seen = (chunk) => {
      output += chunk;
      const accounts = accountsShown(output);
      if (output.includes(OPEN_LINE) && DEMO.doctor in accounts && DEMO.staff in accounts) {
        clearTimeout(timer);
        resolve();
      }
    };
    demo.stdout.on('data', seen);
    demo.stderr.on('data', seen);
    demo.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`tools/run-demo ended (${code}):\n${output}`));
    });
  });
  const clinic = {
    url: `http://127.0.0.1:${ports.ZORVIN_HUB_PORT}`,
    passwords: {},
    output: () => output,
    async addAccounts(wanted) {
      const tree = path.join(buildDir, 'demo-tree');
      const secret = fs.readFileSync(path.join(state, 'data', 'db.key'), 'utf8').trim();
      const dsn = `postgresql://postgres:${encodeURIComponent(secret)}@127.0.0.1:${ports.ZORVIN_PG_PORT}/zorvin`;
      await run(
        [path.join(tree, 'backend', '.venv', 'bin', 'python'), path.join(repoRoot, 'tests', 'browser', 'support', 'seed_accounts.py')],
        {
          cwd: path.join(tree, 'backend'),
          env: { ...process.env, ZORVIN_DB_DSN: dsn, PYTHONPATH: path.join(tree, 'backend'), PYTHONDONTWRITEBYTECODE: '1', PYTHONNOUSERSITE: '1' },
        },
        JSON.stringify({ demo_doctor: DEMO.doctor, ...wanted }),
      );
    },
    // Stops the hub as Ctrl-C does, and removes the clinic's data.
    async stop() {
      if (demo.exitCode === null && demo.signalCode === null) demo.kill('SIGINT');
      try {
        return await waitForExit(demo, STOP_LIMIT_MS);
      } finally {
        fs.rmSync(state, { recursive: true, force: true });
      }
    },
  };
  try {
    await opened;
  } catch (err) {
    await clinic.stop();
    throw err;
  }
  clinic.passwords = accountsShown(output);
  return clinic;
}
