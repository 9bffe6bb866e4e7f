// Drives Debian's chromium against a running postern and checks what a person would see.
//
// Environment (run.sh sets all of it):
//   POSTERN_URL         base URL, e.g. http://127.0.0.1:7878
//   POSTERN_USER        BASIC_AUTH_USER of the server
//   POSTERN_PASSWORD    BASIC_AUTH_PASSWORD of the server
//   POSTERN_WEB_DIR     the ./web the server serves, to compare bytes with
//   POSTERN_TOKEN       text of the file run-token.txt in that ./web (proves which server answers)
//   POSTERN_SCREENSHOT  where to save the screenshot
//   CHROMIUM            browser executable (default /usr/bin/chromium)
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const BASE = process.env.POSTERN_URL || 'http://127.0.0.1:7878';
const USER = required('POSTERN_USER');
const PASSWORD = required('POSTERN_PASSWORD');
const WEB_DIR = required('POSTERN_WEB_DIR');
const TOKEN = required('POSTERN_TOKEN');
const SCREENSHOT = required('POSTERN_SCREENSHOT');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

const CHALLENGE = 'Basic realm="Restricted Area"';
const ETAG_FORM = /^"[0-9a-f]+:[0-9a-f]+:[0-9a-f]+:[0-9a-f]+"$/;
const IMF_FIXDATE = /^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$/;
const TONE_URL = '/web/media/tone.wav';
const TONE_HZ = 440;

function required(name) {
  const value = process.env[name];
  if (value === undefined) {
    console.error(`browser test: ${name} is not set`);
    process.exit(2);
  }
  return value;
}

class Failure extends Error {}

function expect(condition, message) {
  if (!condition) throw new Failure(message);
}

function expectEqual(actual, wanted, what) {
  expect(actual === wanted, `${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(wanted)}`);
}

const results = [];

async function check(name, body) {
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok - ${name}`);
  } catch (error) {
    results.push({ name, ok: false });
    const text = error instanceof Failure ? error.message : (error && error.stack) || String(error);
    console.log(`not ok - ${name}\n    ${text.split('\n').join('\n    ')}`);
  }
}

// Runs fetch() inside the page, so the browser's own credentials, cookies and caching apply.
// Returns status, headers (lower-case names) and the body as an array of bytes.
async function pageFetch(page, url, init) {
  return page.evaluate(async ([u, i]) => {
    const response = await fetch(u, i);
    const headers = {};
    response.headers.forEach((value, name) => { headers[name] = value; });
    const bytes = Array.from(new Uint8Array(await response.arrayBuffer()));
    return { status: response.status, headers, bytes };
  }, [url, init || {}]);
}

// Opens url in a new page of context and returns the status and headers (lower-case names)
// of the document's response as the browser's network layer saw it. Chromium turns a 401 with
// an empty body into a failed navigation, and Playwright reports no response event for
// /favicon.ico, so the answer is taken from the DevTools network events.
async function navigate(context, url) {
  const page = await context.newPage();
  try {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    const documents = [];
    cdp.on('Network.responseReceived', (e) => {
      if (e.type === 'Document' && e.response.url === url) documents.push(e.response);
    });
    await page.goto(url).catch(() => null);
    for (let i = 0; i < 50 && documents.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
    expect(documents.length > 0, `no response for ${url}`);
    const headers = {};
    for (const [name, value] of Object.entries(documents[0].headers)) headers[name.toLowerCase()] = value;
    return { status: documents[0].status, headers };
  } finally {
    await page.close();
  }
}

function webFile(relative) {
  return fs.readFileSync(path.join(WEB_DIR, relative));
}

function sameBytes(got, want) {
  return got.length === want.length && Buffer.from(got).equals(want);
}

async function main() {
  // A fresh, empty place for everything the browser writes: Playwright makes its profile
  // (user-data dir) under the temporary directory, so point that here and remove it after.
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'postern-chromium-'));
  process.env.TMPDIR = profile;
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--autoplay-policy=no-user-gesture-required'],
    });
    await run(browser);
  } finally {
    if (browser) await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

async function run(browser) {
  // ---- Without credentials: the gate answers everything with the challenge.
  const anonymous = await browser.newContext();

  await check('without credentials "/" is refused with 401 and the Basic challenge', async () => {
    const response = await navigate(anonymous, `${BASE}/`);
    expectEqual(response.status, 401, 'status');
    expectEqual(response.headers['www-authenticate'], CHALLENGE, 'www-authenticate');
    expectEqual(response.headers['content-length'], '0', 'content-length');
    expectEqual(response.headers['content-type'], undefined, 'content-type');
  });

  await check('without credentials assets, the icon and unknown paths get 401 too', async () => {
    for (const url of ['/web/css/site.css', '/favicon.ico', '/no/such/page', '/web/.hidden']) {
      const response = await navigate(anonymous, `${BASE}${url}`);
      expectEqual(response.status, 401, `status of ${url}`);
      expectEqual(response.headers['www-authenticate'], CHALLENGE, `challenge of ${url}`);
    }
  });
  await anonymous.close();

  await check('a wrong password is refused', async () => {
    const wrong = await browser.newContext({ httpCredentials: { username: USER, password: PASSWORD + 'x' } });
    try {
      const response = await navigate(wrong, `${BASE}/`);
      expectEqual(response.status, 401, 'status');
      expectEqual(response.headers['www-authenticate'], CHALLENGE, 'www-authenticate');
    } finally {
      await wrong.close();
    }
  });

  // ---- With credentials: the page and its assets.
  const context = await browser.newContext({
    httpCredentials: { username: USER, password: PASSWORD },
    viewport: { width: 1000, height: 900 },
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  // Console errors (failed loads among them) count until the checks that provoke 4xx answers.
  const loadErrors = [];
  let watchConsole = true;
  page.on('console', (message) => {
    if (watchConsole && message.type() === 'error') loadErrors.push(message.text());
  });

  let firstPage;
  await check('with credentials "/" serves ./web/index.html as inline HTML with validators', async () => {
    firstPage = await page.goto(`${BASE}/`, { waitUntil: 'load' });
    expectEqual(firstPage.status(), 200, 'status');
    const h = firstPage.headers();
    expectEqual(h['content-type'], 'text/html; charset=utf-8', 'content-type');
    expectEqual(h['content-disposition'], 'inline; filename="index.html"', 'content-disposition');
    expectEqual(h['accept-ranges'], 'bytes', 'accept-ranges');
    expect(ETAG_FORM.test(h.etag || ''), `etag ${h.etag} has the inode:size:seconds:nanoseconds form`);
    expect(IMF_FIXDATE.test(h['last-modified'] || ''), `last-modified ${h['last-modified']} is an IMF-fixdate`);
    expect(sameBytes(await firstPage.body(), webFile('index.html')), 'body equals ./web/index.html');
  });

  await check('the server answering is the one started on the test copy of ./web', async () => {
    const r = await pageFetch(page, '/web/run-token.txt', { cache: 'no-store' });
    expectEqual(r.status, 200, 'status');
    expectEqual(Buffer.from(r.bytes).toString('utf8'), TOKEN, 'token');
  });

  await check('the script runs and every check on the page turns green', async () => {
    await page.waitForFunction(() => document.documentElement.dataset.checksDone === 'yes', null, { timeout: 15000 });
    const states = await page.$$eval('#checks li', (items) =>
      items.map((li) => ({ check: li.dataset.check, state: li.dataset.state, text: li.querySelector('.result').textContent })));
    expectEqual(await page.evaluate(() => document.documentElement.dataset.scriptRan), 'yes', 'data-script-ran');
    expectEqual(states.length, 6, 'number of checks');
    for (const s of states) expect(s.state === 'ok', `page check ${s.check} is ${s.state}: ${s.text}`);
  });

  await check('the stylesheet applies (computed styles)', async () => {
    const style = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const masthead = getComputedStyle(document.querySelector('.masthead'));
      return {
        sheet: root.getPropertyValue('--sheet').trim(),
        background: masthead.backgroundColor,
        display: masthead.display,
        border: masthead.borderBottomColor,
      };
    });
    expectEqual(style.sheet, 'applied', '--sheet');
    expectEqual(style.background, 'rgb(31, 58, 68)', 'masthead background');
    expectEqual(style.border, 'rgb(232, 176, 74)', 'masthead border');
    expectEqual(style.display, 'flex', 'masthead display');
  });

  await check('the logo image and the icon decode', async () => {
    const sizes = await page.evaluate(() => ['logo', 'icon'].map((id) => {
      const img = document.getElementById(id);
      return { id, complete: img.complete, width: img.naturalWidth, height: img.naturalHeight };
    }));
    const [logo, icon] = sizes;
    expect(logo.complete && logo.width === 96 && logo.height === 96, `logo.svg decoded as 96x96: ${JSON.stringify(logo)}`);
    expect(icon.complete && [16, 32].includes(icon.width) && icon.width === icon.height,
      `favicon.ico decoded as a 16 or 32 px square: ${JSON.stringify(icon)}`);
  });

  await check('"/favicon.ico" answers 200 image/x-icon with the file\'s bytes', async () => {
    const r = await pageFetch(page, '/favicon.ico', { cache: 'no-store' });
    expectEqual(r.status, 200, 'status');
    expectEqual(r.headers['content-type'], 'image/x-icon', 'content-type');
    expectEqual(r.headers['content-disposition'], 'inline; filename="favicon.ico"', 'content-disposition');
    expect(sameBytes(r.bytes, webFile('favicon.ico')), 'body equals ./web/favicon.ico');
    expect(r.bytes[0] === 0 && r.bytes[1] === 0 && r.bytes[2] === 1 && r.bytes[3] === 0, 'ICO signature');
  });

  await check('assets come with their content types and exact bytes', async () => {
    const cases = [
      ['/web/css/site.css', 'css/site.css', 'text/css; charset=utf-8'],
      ['/web/js/app.js', 'js/app.js', 'text/javascript'],
      ['/web/img/logo.svg', 'img/logo.svg', 'image/svg+xml'],
      [TONE_URL, 'media/tone.wav', 'audio/wav'],
    ];
    for (const [url, file, type] of cases) {
      const r = await pageFetch(page, url, { cache: 'no-store' });
      expectEqual(r.status, 200, `status of ${url}`);
      expectEqual(r.headers['content-type'], type, `content-type of ${url}`);
      expect(sameBytes(r.bytes, webFile(file)), `body of ${url} equals ./web/${file} (${r.bytes.length} bytes)`);
    }
  });

  await check('the validators shown on the page are the ones the server sends', async () => {
    const shown = await page.$$eval('#assets tbody tr', (rows) => rows.map((tr) => ({
      url: tr.dataset.url, etag: tr.querySelector('.etag').textContent, modified: tr.querySelector('.modified').textContent,
    })));
    expectEqual(shown.length, 6, 'rows in the asset table');
    const css = shown.find((r) => r.url === '/web/css/site.css');
    expect(css, 'row for site.css');
    const r = await pageFetch(page, '/web/css/site.css', { method: 'HEAD', cache: 'no-store' });
    expectEqual(r.status, 200, 'HEAD status');
    expectEqual(r.bytes.length, 0, 'HEAD body length');
    expectEqual(r.headers['content-length'], String(webFile('css/site.css').length), 'HEAD content-length');
    expectEqual(css.etag, r.headers.etag, 'etag shown');
    expectEqual(css.modified, r.headers['last-modified'], 'last-modified shown');
    const mtime = Math.floor(fs.statSync(path.join(WEB_DIR, 'css/site.css')).mtimeMs / 1000);
    expectEqual(Date.parse(css.modified) / 1000, mtime, 'last-modified equals the file time in whole seconds');
  });

  await check('loading the page logged no errors and no failed requests', async () => {
    watchConsole = false;
    expect(loadErrors.length === 0, loadErrors.join('; '));
  });

  await check('conditional requests from the page: 304 and 412', async () => {
    const first = await pageFetch(page, '/web/img/logo.svg', { cache: 'no-store' });
    const etag = first.headers.etag;
    const unchanged = await pageFetch(page, '/web/img/logo.svg', { cache: 'no-store', headers: { 'If-None-Match': etag } });
    expectEqual(unchanged.status, 304, 'If-None-Match with the current tag');
    expectEqual(unchanged.bytes.length, 0, '304 body');
    const since = await pageFetch(page, '/web/img/logo.svg', { cache: 'no-store', headers: { 'If-Modified-Since': first.headers['last-modified'] } });
    expectEqual(since.status, 304, 'If-Modified-Since equal to Last-Modified');
    const stale = await pageFetch(page, '/web/img/logo.svg', { cache: 'no-store', headers: { 'If-Match': '"0:0:0:0"' } });
    expectEqual(stale.status, 412, 'If-Match with another tag');
  });

  await check('a Range request on the tone gets 206 with exactly those bytes', async () => {
    const file = webFile('media/tone.wav');
    const r = await pageFetch(page, TONE_URL, { cache: 'no-store', headers: { Range: 'bytes=100-199' } });
    expectEqual(r.status, 206, 'status');
    expectEqual(r.headers['content-range'], `bytes 100-199/${file.length}`, 'content-range');
    expectEqual(r.headers['content-length'], '100', 'content-length');
    expect(sameBytes(r.bytes, file.subarray(100, 200)), 'bytes 100 to 199 of the file');

    const tail = await pageFetch(page, TONE_URL, { cache: 'no-store', headers: { Range: 'bytes=-1000' } });
    expectEqual(tail.status, 206, 'suffix range status');
    expectEqual(tail.headers['content-range'], `bytes ${file.length - 1000}-${file.length - 1}/${file.length}`, 'suffix content-range');
    expect(sameBytes(tail.bytes, file.subarray(file.length - 1000)), 'last 1000 bytes of the file');

    const beyond = await pageFetch(page, TONE_URL, { cache: 'no-store', headers: { Range: `bytes=${file.length}-` } });
    expectEqual(beyond.status, 416, 'range beyond the end');
    expectEqual(beyond.headers['content-range'], `bytes */${file.length}`, '416 content-range');
  });

  await check('the <audio> element loads the tone and plays', async () => {
    await page.waitForFunction(() => document.getElementById('tone').readyState >= 2, null, { timeout: 15000 });
    const state = await page.evaluate(async () => {
      const audio = document.getElementById('tone');
      let played = 'not tried';
      try {
        audio.muted = true;
        await audio.play();
        played = 'yes';
        audio.pause();
      } catch (error) {
        played = String(error);
      }
      return { readyState: audio.readyState, duration: audio.duration, error: audio.error && audio.error.code, played };
    });
    expect(state.readyState >= 2, `readyState ${state.readyState}`);
    expect(Math.abs(state.duration - 2.25) < 0.01, `duration ${state.duration}`);
    expectEqual(state.error, null, 'media error');
    expectEqual(state.played, 'yes', 'play()');
  });

  await check('the tone decodes with decodeAudioData to 2.25 s of 440 Hz', async () => {
    const decoded = await page.evaluate(async (url) => {
      const data = await (await fetch(url, { cache: 'no-store' })).arrayBuffer();
      const ctx = new OfflineAudioContext(1, 16000, 16000);
      const buffer = await ctx.decodeAudioData(data);
      const samples = buffer.getChannelData(0);
      let crossings = 0;
      let sumSquares = 0;
      for (let i = 1; i < samples.length; i++) {
        if ((samples[i - 1] < 0) !== (samples[i] < 0)) crossings++;
        sumSquares += samples[i] * samples[i];
      }
      return {
        channels: buffer.numberOfChannels,
        sampleRate: buffer.sampleRate,
        duration: buffer.duration,
        crossings,
        rms: Math.sqrt(sumSquares / samples.length),
      };
    }, TONE_URL);
    expectEqual(decoded.channels, 1, 'channels');
    expectEqual(decoded.sampleRate, 16000, 'sample rate');
    expect(Math.abs(decoded.duration - 2.25) < 0.001, `duration ${decoded.duration}`);
    const hz = decoded.crossings / 2 / decoded.duration;
    expect(Math.abs(hz - TONE_HZ) < TONE_HZ * 0.01, `pitch ${hz.toFixed(1)} Hz`);
    expect(decoded.rms > 0.3 && decoded.rms < 0.5, `rms ${decoded.rms}`);
  });

  await check('URL rules seen from the browser: 405, 404, 400 and no listings', async () => {
    const post = await pageFetch(page, '/', { method: 'POST', body: 'x' });
    expectEqual(post.status, 405, 'POST / status');
    expectEqual(post.headers.allow, 'GET', 'POST / allow');

    const put = await pageFetch(page, '/web/css/site.css', { method: 'PUT', body: 'x' });
    expectEqual(put.status, 405, 'PUT /web/... status');

    const hidden = await pageFetch(page, '/web/.hidden', { cache: 'no-store' });
    expectEqual(hidden.status, 400, 'hidden file status');
    expectEqual(Buffer.from(hidden.bytes).toString(), "segment started with invalid character: ('.')", 'hidden file body');

    for (const dir of ['/web/css', '/web/css/', '/web/']) {
      const listing = await pageFetch(page, dir, { cache: 'no-store' });
      expectEqual(listing.status, 404, `status of ${dir}`);
      expectEqual(Buffer.from(listing.bytes).toString(), 'unable to render directory without index file', `body of ${dir}`);
    }

    const missing = await pageFetch(page, '/web/css/missing.css', { cache: 'no-store' });
    expectEqual(missing.status, 404, 'missing file status');
    expectEqual(missing.bytes.length, 0, 'missing file body');
  });

  await check('a screenshot of the rendered page is saved', async () => {
    fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: SCREENSHOT, fullPage: true });
    expect(fs.statSync(SCREENSHOT).size > 10000, 'screenshot has content');
  });

  await check('the page raised no script errors', async () => {
    expect(pageErrors.length === 0, pageErrors.join('; '));
  });

  await context.close();

  // ---- Each way of logging in: the page's own script must reach the server in every one.
  // A page opened as http://user:password@host/ has a base URL that carries the credentials, and
  // fetch() refuses every request built from such a URL, so relative fetches fail there only.
  const userinfo = `${encodeURIComponent(USER)}:${encodeURIComponent(PASSWORD)}`;
  const logins = [
    { name: 'the browser answered the challenge', url: `${BASE}/`,
      options: { httpCredentials: { username: USER, password: PASSWORD } } },
    { name: 'the address carried the credentials', url: `${BASE.replace('://', `://${userinfo}@`)}/`,
      options: {} },
    { name: 'the credentials were sent up front', url: `${BASE}/`,
      options: { extraHTTPHeaders: { Authorization: 'Basic ' + Buffer.from(`${USER}:${PASSWORD}`, 'utf8').toString('base64') } } },
  ];
  const answers = (p) => p.$$eval('#assets tbody tr', (rows) => rows.map((tr) => `${tr.dataset.url} ${tr.children[1].textContent}`));
  for (const login of logins) {
    await check(`when ${login.name}: every check turns green and the asset table shows 200 for all six, also after "Ask again"`, async () => {
      const ctx = await browser.newContext(login.options);
      try {
        const p = await ctx.newPage();
        const errors = [];
        p.on('pageerror', (error) => errors.push(String(error)));
        p.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
        const response = await p.goto(login.url, { waitUntil: 'load' });
        expectEqual(response && response.status(), 200, 'status of the page');
        await p.waitForFunction(() => document.documentElement.dataset.checksDone === 'yes', null, { timeout: 15000 });
        const states = await p.$$eval('#checks li', (items) =>
          items.map((li) => `${li.dataset.check} ${li.dataset.state}: ${li.querySelector('.result').textContent}`));
        expectEqual(states.length, 6, 'number of checks');
        for (const s of states) expect(/^\S+ ok: /.test(s), `page check ${s}`);
        const wanted = ['/', '/favicon.ico', '/web/css/site.css', '/web/js/app.js', '/web/img/logo.svg', '/web/media/tone.wav'];
        expectEqual(JSON.stringify(await answers(p)), JSON.stringify(wanted.map((u) => `${u} 200`)), 'asset table');

        await p.evaluate(() => { document.querySelector('#assets tbody').textContent = ''; });
        await p.click('#refresh');
        await p.waitForFunction(() => document.querySelectorAll('#assets tbody tr').length === 6, null, { timeout: 15000 });
        expectEqual(JSON.stringify(await answers(p)), JSON.stringify(wanted.map((u) => `${u} 200`)), 'asset table after "Ask again"');
        expect(errors.length === 0, `errors on the page: ${errors.join('; ')}`);
      } finally {
        await ctx.close();
      }
    });
  }

  // A returning visitor: the browser already holds the credentials and sends them up front.
  // (Playwright answers the challenge of httpCredentials by intercepting requests, which turns
  // the browser's HTTP cache off; a preset Authorization header leaves the cache working.)
  await check('a reload revalidates: the browser sends If-None-Match and gets 304', async () => {
    const authorization = 'Basic ' + Buffer.from(`${USER}:${PASSWORD}`, 'utf8').toString('base64');
    const returning = await browser.newContext({ extraHTTPHeaders: { Authorization: authorization } });
    try {
      const visit = await returning.newPage();
      const cdp = await returning.newCDPSession(visit);
      await cdp.send('Network.enable');
      const urls = new Map();
      const sent = new Map();
      const answered = [];
      cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
      cdp.on('Network.requestWillBeSentExtraInfo', (e) => sent.set(e.requestId, e.headers));
      cdp.on('Network.responseReceivedExtraInfo', (e) => answered.push(e));

      const first = await visit.goto(`${BASE}/`, { waitUntil: 'load' });
      expectEqual(first.status(), 200, 'first visit status');
      const etag = first.headers().etag;
      await visit.waitForFunction(() => document.documentElement.dataset.checksDone === 'yes', null, { timeout: 15000 });

      answered.length = 0;
      await visit.reload({ waitUntil: 'load' });
      await visit.waitForFunction(() => document.documentElement.dataset.checksDone === 'yes', null, { timeout: 15000 });

      const header = (headers, name) => {
        for (const [k, v] of Object.entries(headers || {})) if (k.toLowerCase() === name) return v;
        return undefined;
      };
      const notModified = answered.filter((e) => e.statusCode === 304).map((e) => ({
        url: urls.get(e.requestId),
        ifNoneMatch: header(sent.get(e.requestId), 'if-none-match'),
        etag: header(e.headers, 'etag'),
      }));
      const doc = notModified.find((r) => r.url === `${BASE}/`);
      expect(doc, `the page itself was answered 304 on reload; 304s seen: ${JSON.stringify(notModified)}`);
      expectEqual(doc.ifNoneMatch, etag, 'If-None-Match sent for "/"');
      expectEqual(doc.etag, etag, 'ETag repeated on the 304');
      const styled = await visit.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--sheet').trim());
      expectEqual(styled, 'applied', 'the reloaded page is styled');
    } finally {
      await returning.close();
    }
  });
}

main().then(() => {
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed === 0 && results.length > 0 ? 0 : 1);
}, (error) => {
  console.error(`browser test: ${(error && error.stack) || error}`);
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed} passed, ${failed + 1} failed`);
  process.exit(1);
});
