// The console's mistakes in headless Chromium against a real hub process,
// with the console's script: each form is sent asking for a problem
// document (Accept: application/problem+json), and the hub's detail, what
// to fix, is shown beside the field it names: an element of its own that
// the field is described by, the field marked invalid. The message over
// the form says what it said before. A mistake that names no field of the
// form (a stale page) is shown under that message.
//
// Each is checked as console.test.mjs checks a page (layout, axe-core, both
// sizes and colour schemes), with screenshots into
// $HUB_SCREENSHOTS/problems, by default build/browser-screenshots/problems.
//
//   HUB_BIN=path/to/hub node problems.test.mjs
import assert from 'node:assert/strict';
import { checker, launch, scriptedPage, startHub } from './support.mjs';

const { base, password, log, stop } = await startHub();
const browser = await launch();
const check = checker('problems');

let failed = false;
try {
  const { page } = await scriptedPage(browser, base);

  // Submits the page's form with the button label, and gives the answer
  // (which must be a 4xx problem document) and what the page then shows.
  const refused = async (label, field) => {
    const before = page.url();
    const [resp] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST'),
      page.getByRole('button', { name: label, exact: true }).click(),
    ]);
    assert.equal(resp.request().headers().accept, 'application/problem+json');
    assert.ok(resp.status() >= 400 && resp.status() < 500, `status ${resp.status()}`);
    assert.equal(resp.headers()['content-type'], 'application/problem+json');
    const problem = await resp.json();
    assert.equal(problem.status, resp.status());
    assert.ok(problem.type && problem.title && problem.detail, JSON.stringify(problem));
    const note = page.locator('.field-refusal');
    await note.waitFor();
    assert.equal(page.url(), before);
    assert.equal(await note.count(), 1);
    assert.equal(await note.innerText(), problem.detail);
    const id = await note.getAttribute('id');
    if (field) {
      assert.equal(problem.field, field);
      const input = page.locator(`form [name="${field}"]:not([type=hidden])`);
      assert.equal(await input.getAttribute('aria-invalid'), 'true');
      assert.ok((await input.getAttribute('aria-describedby')).split(' ').includes(id));
      // Beside its field: after it (and its rule), before the next field.
      assert.ok(await page.evaluate(([n, f]) => {
        const noteEl = document.getElementById(n);
        const inputEl = document.querySelector(`form [name="${f}"]:not([type=hidden])`);
        const next = [...inputEl.form.elements].filter((e) => e.matches('input:not([type=hidden]), button'))
          .find((e) => e.compareDocumentPosition(inputEl) & Node.DOCUMENT_POSITION_PRECEDING);
        return (inputEl.compareDocumentPosition(noteEl) & Node.DOCUMENT_POSITION_FOLLOWING) &&
          (!next || (noteEl.compareDocumentPosition(next) & Node.DOCUMENT_POSITION_FOLLOWING));
      }, [id, field]));
    } else {
      assert.equal(problem.field ?? '', '');
      assert.ok(await page.locator('.form-error + .field-refusal').count() === 1);
    }
    // The message over the form is today's text.
    const box = (await page.locator('.form-error[role=alert]').innerText()).split('\n').slice(1).join('\n').trim();
    assert.equal(box, problem.error);
    return { status: resp.status(), detail: problem.detail };
  };

  // A wrong password.
  await page.goto(base + '/sign-in/');
  await page.getByLabel('Password').fill('wrong password');
  assert.deepEqual(await refused('Submit', 'Password'), { status: 401, detail: 'The password is wrong: type it again.' });
  await check(page, 'sign-in-wrong-password');
  // The right one: the refusal goes, and the session goes on.
  await page.getByLabel('Password').fill(password);
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Submit', exact: true }).click()]);
  assert.equal(new URL(page.url()).pathname, '/admin/network/list/');

  const createNetwork = async (name, address) => {
    await page.goto(base + '/admin/network/create/');
    await page.getByLabel('Name').fill(name);
    await page.getByLabel('Network /24').fill(address);
  };
  await createNetwork('home', '10.1.2.0');
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Save', exact: true }).click()]);
  const homeID = new URL(page.url()).searchParams.get('NetworkID');
  assert.ok(homeID);

  // A taken name, and a network with a prefix length: the second submit
  // of the same form replaces the first one's refusal.
  await createNetwork('home', '10.1.3.0');
  assert.deepEqual(await refused('Save', 'Name'), { status: 409, detail: 'A network named home already exists.' });
  await check(page, 'network-name-taken');
  await page.getByLabel('Name').fill('lab');
  await page.getByLabel('Network /24').fill('10.1.3.0/24');
  assert.deepEqual(await refused('Save', 'Network'), {
    status: 400, detail: 'Network must be an IPv4 address such as 10.1.2.0, without a prefix length or port.',
  });
  assert.equal(await page.getByLabel('Name').getAttribute('aria-invalid'), null);
  await check(page, 'network-prefix-length');

  const newPeer = async (ip, name, port) => {
    await page.goto(`${base}/admin/peer/create/?NetworkID=${homeID}`);
    await page.getByLabel('IP', { exact: true }).fill(ip);
    await page.getByLabel('Name').fill(name);
    await page.getByLabel('Port').fill(port);
  };
  await newPeer('1', 'laptop', '456');
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Save', exact: true }).click()]);

  // A taken address, and a port out of range.
  await newPeer('1', 'phone', '456');
  assert.deepEqual(await refused('Save', 'IP'), { status: 409, detail: 'A peer already uses 10.1.2.1 in network home.' });
  await check(page, 'peer-address-taken');
  await newPeer('2', 'phone', '70000');
  assert.deepEqual(await refused('Save', 'Port'), { status: 422, detail: 'Port must be a whole number from 1 to 65535.' });
  await check(page, 'peer-port-out-of-range');

  // A stale page: its network was deleted in another tab meanwhile.
  await createNetwork('gone', '10.1.9.0');
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Save', exact: true }).click()]);
  const goneID = new URL(page.url()).searchParams.get('NetworkID');
  await page.goto(`${base}/admin/peer/create/?NetworkID=${goneID}`);
  await page.getByLabel('IP', { exact: true }).fill('1');
  await page.getByLabel('Name').fill('ghost');
  const other = await page.context().newPage();
  await other.goto(`${base}/admin/network/delete/?NetworkID=${goneID}`);
  await Promise.all([other.waitForNavigation(), other.locator('form button[type=submit]').click()]);
  await other.close();
  const stale = await refused('Save', null);
  assert.equal(stale.status, 404);
  assert.match(stale.detail, /deleted/);
  await check(page, 'peer-stale-network');

  console.log(`problems test passed; ${check.checked.length} pages checked, screenshots in ${check.dir}`);
} catch (e) {
  failed = true;
  console.error(e);
  console.error('--- hub log ---\n' + log());
} finally {
  await browser.close();
  stop();
}
process.exit(failed ? 1 : 0);
