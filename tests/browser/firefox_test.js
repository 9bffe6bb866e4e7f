// Drives Debian's Firefox ESR over WebDriver BiDi against a running postern: the sample page
// must turn every check green in each way a person logs in.
//
// Environment (run.sh sets all of it): POSTERN_URL, POSTERN_USER, POSTERN_PASSWORD as for
// browser_test.js; FIREFOX, the browser executable (default /usr/bin/firefox-esr).
// Needs a global WebSocket (Node 22, or Node 20 with --experimental-websocket).
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const BASE = process.env.POSTERN_URL || 'http://127.0.0.1:7878';
const USER = required('POSTERN_USER');
const PASSWORD = required('POSTERN_PASSWORD');
const FIREFOX = process.env.FIREFOX || '/usr/bin/firefox-esr';
const ASSETS = ['/', '/favicon.ico', '/web/css/site.css', '/web/js/app.js', '/web/img/logo.svg', '/web/media/tone.wav'];

function required(name) {
  const value = process.env[name];
  if (value === undefined) {
    console.error(`firefox test: ${name} is not set`);
    process.exit(2);
  }
  return value;
}

class Failure extends Error {}

function expect(condition, message) {
  if (!condition) throw new Failure(message);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const results = [];

async function check(name, body) {
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok - firefox: ${name}`);
  } catch (error) {
    results.push({ name, ok: false });
    const text = error instanceof Failure ? error.message : (error && error.stack) || String(error);
    console.log(`not ok - firefox: ${name}\n    ${text.split('\n').join('\n    ')}`);
  }
}

// Starts Firefox with its remote agent on a port it picks and returns the BiDi address.
function launch(profile) {
  const child = spawn(FIREFOX, ['--headless', '--no-remote', '--remote-debugging-port=0', '--profile', profile],
    { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const address = new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`Firefox gave no BiDi address within 60 s:\n${seen}`)), 60000);
    child.stderr.on('data', (chunk) => {
      seen += chunk;
      const match = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Firefox exited with ${code} before listening:\n${seen}`));
    });
  });
  return { child, address };
}

// One BiDi session: commands answered by id, events handed to the listeners.
async function connect(address) {
  const ws = new WebSocket(`${address}/session`);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error(`cannot connect to ${address}/session`));
  });
  let next = 1;
  const waiting = new Map();
  const listeners = [];
  ws.onmessage = (message) => {
    const msg = JSON.parse(message.data);
    if (msg.id !== undefined && waiting.has(msg.id)) {
      const { resolve, reject, method } = waiting.get(msg.id);
      waiting.delete(msg.id);
      if (msg.type === 'error') reject(new Error(`${method}: ${msg.error}: ${msg.message}`));
      else resolve(msg.result);
    } else if (msg.type === 'event') {
      for (const listener of listeners) listener(msg);
    }
  };
  const send = (method, params) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject, method });
    ws.send(JSON.stringify({ id, method, params }));
  });
  return { send, listeners, close: () => ws.close() };
}

async function evaluate(bidi, context, expression) {
  const r = await bidi.send('script.evaluate', { expression, target: { context }, awaitPromise: true });
  if (r.type === 'exception') throw new Failure(`script error: ${JSON.stringify(r.exceptionDetails.text)}`);
  return r.result.value;
}

async function waitFor(bidi, context, expression, seconds) {
  for (let i = 0; i < seconds * 10; i++) {
    if (await evaluate(bidi, context, expression)) return;
    await sleep(100);
  }
  throw new Failure(`not true within ${seconds} s: ${expression}`);
}

const STATES = `JSON.stringify(Array.from(document.querySelectorAll('#checks li')).map((li) =>
  li.dataset.check + ' ' + li.dataset.state + ': ' + li.querySelector('.result').textContent))`;
const ANSWERS = `JSON.stringify(Array.from(document.querySelectorAll('#assets tbody tr')).map((tr) =>
  tr.dataset.url + ' ' + tr.children[1].textContent))`;

async function run(bidi) {
  await bidi.send('session.subscribe', { events: ['network.authRequired'] });
  // The challenge is answered here, as a person typing into the dialog would; the address case
  // must never see it.
  const challenged = [];
  bidi.listeners.push((event) => {
    if (event.method !== 'network.authRequired') return;
    challenged.push(event.params.request.url);
    bidi.send('network.continueWithAuth', {
      request: event.params.request.request,
      action: 'provideCredentials',
      credentials: { type: 'password', username: USER, password: PASSWORD },
    }).catch(() => {});
  });
  await bidi.send('network.addIntercept', { phases: ['authRequired'] });

  const userinfo = `${encodeURIComponent(USER)}:${encodeURIComponent(PASSWORD)}`;
  const logins = [
    { name: 'the browser answered the challenge', url: `${BASE}/`, challenge: true },
    { name: 'the address carried the credentials', url: `${BASE.replace('://', `://${userinfo}@`)}/`, challenge: false },
  ];
  const wanted = JSON.stringify(ASSETS.map((u) => `${u} 200`));
  for (const login of logins) {
    await check(`when ${login.name}: every check turns green and the asset table shows 200 for all six`, async () => {
      // A fresh user context per case: no credentials remembered from the one before.
      const { userContext } = await bidi.send('browser.createUserContext', {});
      const { context } = await bidi.send('browsingContext.create', { type: 'tab', userContext });
      try {
        challenged.length = 0;
        await bidi.send('browsingContext.navigate', { context, url: login.url, wait: 'complete' });
        await waitFor(bidi, context, `document.documentElement.dataset.checksDone === 'yes'`, 20);
        const states = JSON.parse(await evaluate(bidi, context, STATES));
        expect(states.length === 6, `number of checks: ${states.length}`);
        for (const s of states) expect(/^\S+ ok: /.test(s), `page check ${s}`);
        const answers = await evaluate(bidi, context, ANSWERS);
        expect(answers === wanted, `asset table: got ${answers}, want ${wanted}`);
        expect(login.challenge === (challenged.length > 0),
          `challenge answered ${challenged.length} time(s): ${challenged.join(', ')}`);
      } finally {
        await bidi.send('browsingContext.close', { context }).catch(() => {});
        await bidi.send('browser.removeUserContext', { userContext }).catch(() => {});
      }
    });
  }
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'postern-firefox-'));
  const { child, address } = launch(profile);
  let bidi;
  try {
    bidi = await connect(await address);
    await bidi.send('session.new', { capabilities: {} });
    await run(bidi);
  } finally {
    if (bidi) {
      await Promise.race([bidi.send('browser.close', {}).catch(() => {}), sleep(5000)]);
      bidi.close();
    }
    for (let i = 0; i < 100 && child.exitCode === null && child.signalCode === null; i++) await sleep(100);
    // Firefox's content processes are in its process group.
    try { process.kill(-child.pid, 'SIGKILL'); } catch (error) { /* already gone */ }
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => {
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed === 0 && results.length > 0 ? 0 : 1);
}, (error) => {
  console.error(`firefox test: ${(error && error.stack) || error}`);
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed} passed, ${failed + 1} failed`);
  process.exit(1);
});
