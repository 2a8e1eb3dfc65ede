// What the browser tests share: a real hub process (fresh, or made with
// hubctl import from a fixture), headless Chromium, the console's
// Content-Security-Policy on every page, and the check of a page's layout
// and accessibility at both window sizes with its screenshots.
//
//   const hub = await startHub();                  // { base, password, log, stop }
//   const browser = await launch();
//   const check = checker('console');              // screenshots in $HUB_SCREENSHOTS/console
//   await check(page, 'network-list');
//
// HUB_BIN and HUBCTL_BIN name the binaries; CHROMIUM the browser.
import { chromium } from 'playwright-core';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import net from 'node:net';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
const hubBin = process.env.HUB_BIN || join(here, '../../build/debug/cmd/hub/hub');
const hubctlBin = process.env.HUBCTL_BIN || join(dirname(hubBin), '../hubctl/hubctl');
export const shots = resolve(process.env.HUB_SCREENSHOTS || join(here, '../../build/browser-screenshots'));
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The policy the console's pages are served with.
const CSP = "default-src 'none'; style-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self'; " +
  "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

export const SIZES = [{ width: 1280, height: 900 }, { width: 390, height: 844 }];

export const digest = (buf) => createHash('sha256').update(buf).digest('hex');
export const fingerprint = (buf) => digest(buf).slice(0, 8);

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch { /* next */ }
  }
  throw new Error('no chromium on PATH (set CHROMIUM)');
}

export function launch() {
  return chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

// Starts a hub on a fresh root, or on one made by hubctl import from the
// fixture's JSON text, and resolves once it accepts connections with its
// admin password (from the first start's line, or from the import's).
export async function startHub(fixture) {
  const root = mkdtempSync(join(tmpdir(), 'hub-browser-'));
  let password = null;
  if (fixture !== undefined) {
    const file = join(root, 'fixture.json');
    writeFileSync(file, fixture);
    const imported = spawnSync(hubctlBin, ['-root-dir', root, 'import', file], { encoding: 'utf8', timeout: 60000 });
    password = imported.stderr.match(/^Setting password: ([A-Z2-7]{32})$/m)?.[1];
    rmSync(file);
    assert.ok(imported.status === 0 && password, `hubctl import: ${imported.status} ${imported.stderr}`);
  }
  const port = await freePort();
  const hub = spawn(hubBin, ['-root-dir', root, '-listen', `127.0.0.1:${port}`, '-insecure'],
                    { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  hub.stderr.on('data', (d) => { stderr += d; });
  const stop = () => {
    hub.kill('SIGKILL');
    rmSync(root, { recursive: true, force: true });
  };
  const deadline = Date.now() + 15000;
  for (;;) {
    if (hub.exitCode !== null) throw new Error(`hub exited ${hub.exitCode}: ${stderr}`);
    password ??= stderr.match(/^Setting password: ([A-Z2-7]{32})$/m)?.[1];
    if (password && await canConnect(port)) return { base: `http://127.0.0.1:${port}`, root, password, log: () => stderr, stop };
    if (Date.now() > deadline) {
      stop();
      throw new Error(`hub did not start: ${stderr}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Adds the console's policy to every document answer of the page (each hop
// of a redirect included), as the hub serves it.
export async function servePolicy(page) {
  const cdp = await page.context().newCDPSession(page);
  cdp.on('Fetch.requestPaused', async (e) => {
    try {
      const redirect = e.responseStatusCode >= 300 && e.responseStatusCode < 400;
      const body = redirect ? { body: '', base64Encoded: true }
        : await cdp.send('Fetch.getResponseBody', { requestId: e.requestId });
      await cdp.send('Fetch.fulfillRequest', {
        requestId: e.requestId, responseCode: e.responseStatusCode,
        responseHeaders: [...e.responseHeaders.filter((h) => h.name.toLowerCase() !== 'content-security-policy'),
                          { name: 'Content-Security-Policy', value: CSP }],
        body: body.base64Encoded ? body.body : Buffer.from(body.body).toString('base64'),
      });
    } catch { /* the page went away */ }
  });
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*', resourceType: 'Document', requestStage: 'Response' }] });
}

// Collects what goes wrong in a page: script errors, and console errors
// other than failed loads (refused answers are logged as those), such as
// a refusal of the policy.
export function watchProblems(page) {
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
  });
  return problems;
}

// A page in a context of its own, with script, under the console's policy,
// allowed to use the clipboard; problems collects what goes wrong in it.
export async function scriptedPage(browser, base) {
  const context = await browser.newContext({ viewport: SIZES[0] });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  const page = await context.newPage();
  await servePolicy(page);
  return { context, page, problems: watchProblems(page) };
}

// Signs the page in with the password, through the sign-in form.
export async function signIn(page, base, password) {
  await page.goto(base + '/sign-in/');
  await page.getByLabel('Password').fill(password);
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Submit', exact: true }).click()]);
}

// The header (or first row) of each table a person sees, as text.
export const visibleTables = (page) => page.locator('main table').evaluateAll((tables) => tables
  .filter((t) => t.getClientRects().length)
  .map((t) => [...t.rows[0].cells].map((c) => c.innerText.trim())));

// The text of each cell of the rows, blanks folded.
export const cells = (page, rows) => page.locator(rows).evaluateAll((trs) => trs
  .map((r) => [...r.cells].map((c) => c.textContent.replace(/\s+/g, ' ').trim())));

// The words of table cells that the layout broke across lines: each cell's
// text must stay on one line or wrap at blanks only.
const brokenWords = (page) => page.evaluate(() => {
  const broken = [];
  for (const cell of document.querySelectorAll('td, th')) {
    if (!cell.getClientRects().length) continue; // not shown
    const texts = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let t = texts.nextNode(); t; t = texts.nextNode()) {
      for (const word of t.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(t, word.index);
        range.setEnd(t, word.index + word[0].length);
        const tops = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.top);
        if (tops.length && Math.max(...tops) - Math.min(...tops) > 2) broken.push(`"${word[0]}" in "${cell.textContent.trim()}"`);
      }
    }
  }
  return broken;
});

// A check of a page's layout and accessibility at both sizes (and for
// overflow at 320 too), with its screenshots in both colour schemes, into
// shots/dir (emptied first). check.checked lists the pages checked.
export function checker(dir) {
  const into = join(shots, dir);
  rmSync(into, { recursive: true, force: true });
  mkdirSync(into, { recursive: true });
  const checked = [];
  async function check(page, name) {
    const overflow = async () => page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth, inner: window.innerWidth,
    }));
    for (const width of [320]) {
      await page.setViewportSize({ width, height: 800 });
      const { scroll, inner } = await overflow();
      assert.ok(scroll <= inner, `${name} at ${width} px: scrollWidth ${scroll} > innerWidth ${inner}`);
    }
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const { scroll, inner } = await overflow();
      assert.ok(scroll <= inner, `${name} at ${size.width} px: scrollWidth ${scroll} > innerWidth ${inner}`);
      assert.deepEqual(await brokenWords(page), [], `${name} at ${size.width} px: words broken across lines`);
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
        const violations = await page.evaluate(async () => {
          const r = await window.axe.run(document, { resultTypes: ['violations'] });
          return r.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
        });
        assert.deepEqual(violations, [], `axe on ${name} at ${size.width} px, ${colorScheme}`);
        await page.screenshot({ path: join(into, `${name}-${size.width}-${colorScheme}.png`), fullPage: true });
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize(SIZES[0]);
    checked.push(name);
  }
  check.checked = checked;
  check.dir = into;
  return check;
}
