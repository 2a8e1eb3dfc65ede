// The console on a large hub, in headless Chromium: a hub made with hubctl
// import holds 1,000 networks, one of them (net0500) with 200 peers.
//
// With script, under the console's policy:
//  - the network list shows 50 rows and a count, pages on, finds a network
//    by part of its name as one types (the time from each key press to the
//    next frame is printed, not asserted), keeps the filter in the
//    address's fragment across a reload, follows one typed into the
//    address, and sorts by each column both ways;
//  - the skip link is the first tab stop and leads into the page's content;
//  - the 200-peer network shows one peers table with the status columns and
//    whole addresses, 50 rows a page, filtered by address, name or public
//    IP, sorted by address, port and last seen;
//  - the peer form offers the lowest free address after the network's
//    prefix, states each field's rule and names a taken address or name as
//    it is typed;
//  - for a table of values the script's verdict on each field is the hub's:
//    every value it accepts the hub stores, every one it refuses the hub
//    refuses with the reason the script gives;
//  - the 200-peer network is deleted with its peers from the page that
//    says it has peers: through a confirmation that names their number,
//    refused in place when a peer was made after it was shown, and then
//    gone from the store, with an audit line for each peer and one for
//    the network.
// Without script the same pages are as the hub writes them: both peer
// tables, no filter, no hints, the address field at 0.
//
// Every page state is checked as in console.test.mjs (overflow, words
// broken in cells, axe-core in both colour schemes) with screenshots into
// $HUB_SCREENSHOTS/lists, by default build/browser-screenshots/lists.
//
//   HUB_BIN=path/to/hub HUBCTL_BIN=path/to/hubctl node lists.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  SIZES, cells, checker, digest, fingerprint, launch, scriptedPage, signIn, startHub, visibleTables,
} from './support.mjs';

// ---- The hub: 1,000 networks, one of them with 200 peers ----

const NETWORKS = 1000;
const BIG = 500; // net0500, NetworkID 501
// Addresses in another order than the names: network i has 10.(j/256).(j%256).0
// with j = i·7919 mod 1000.
const networkAddress = (i) => { const j = (i * 7919) % NETWORKS; return `10.${j >> 8}.${j & 255}.0`; };
const bigPrefix = networkAddress(BIG).replace(/0$/, '');
const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
const apiKey = (n) => Array.from({ length: 32 }, (_, k) => B32[Math.floor(n / 32 ** (k % 6)) % 32]).join('') ;
// Peer n (1 to 200) has the address byte n, but 3 is left free and the
// peers from there on sit one higher; every seventh has no public address,
// every fifth an IPv6 one; two in three have registered keys. Peer 11 has
// a long name and a long address, which a narrow window must show whole.
const bigPeers = Array.from({ length: 200 }, (_, k) => {
  const n = k + 1;
  return {
    n, ip: n < 3 ? n : n + 1, name: n === 11 ? 'backup-server.example-site.11' : `peer${n}`,
    publicIP: n === 11 ? '2001:db8:85a3:1234:5678:8a2e:370:7334'
      : n % 7 === 0 ? '' : n % 5 === 0 ? `2001:db8::${n.toString(16)}` : `203.0.113.${n}`,
    port: 51820 + ((n * 37) % 200), relay: n % 4 === 0,
    enc: n % 3 ? Buffer.alloc(32, n) : Buffer.alloc(0),
    sign: n % 3 && n % 2 ? Buffer.alloc(32, n + 100) : Buffer.alloc(0),
    key: apiKey(n * 7919 + 104729),
  };
});

function fixture() {
  const now = BigInt(Math.floor(Date.now() / 1000));
  const networks = Array.from({ length: NETWORKS }, (_, i) =>
    `{"NetworkID":${i + 1},"Name":"net${String(i).padStart(4, '0')}","Network":"${networkAddress(i)}"}`);
  // Versions are seconds shifted left by 26: peer n changed n·97 s ago.
  const peers = bigPeers.map((p) => `{"NetworkID":${BIG + 1},"PeerIP":${p.ip},"Version":${(now - BigInt(p.n * 97)) << 26n},` +
    `"APIKey":"${p.key}","Name":"${p.name}","PublicIP":"${p.publicIP}","Port":${p.port},"Relay":${p.relay},` +
    `"PubKey":"${p.enc.toString('base64')}","PubSignKey":"${p.sign.toString('base64')}"}`);
  return `{"Networks":[${networks.join(',')}],"Peers":[${peers.join(',')}]}`;
}

const t0 = Date.now();
const { base, root, password, log, stop } = await startHub(fixture());
const made = Date.now() - t0;
const browser = await launch();
const check = checker('lists');

// Each time from a key press to the frame after the page handled it, in ms.
async function typeTimed(page, input, text) {
  await input.focus();
  await page.evaluate(() => {
    window.typed = [];
    document.addEventListener('input', (e) => {
      const pressed = e.timeStamp;
      requestAnimationFrame(() => setTimeout(() => window.typed.push(performance.now() - pressed)));
    }, { capture: true });
  });
  await page.keyboard.type(text);
  await page.waitForFunction((n) => window.typed.length >= n, text.length);
  return page.evaluate(() => window.typed);
}

let failed = false;
try {
  const { context, page, problems } = await scriptedPage(browser, base);
  await signIn(page, base, password);

  const rows = page.locator('main table.cards tbody tr');
  const column = (i) => rows.evaluateAll((trs, c) => trs.map((r) => r.cells[c].textContent.trim()), i);
  const count = page.locator('.list-count');
  const hash = () => new URL(page.url()).hash;
  const filter = page.getByRole('searchbox');
  const sortBy = (name) => page.getByRole('button', { name, exact: true }).click();
  const sortedOf = (th) => page.getByRole('columnheader', { name: th }).getAttribute('aria-sort');
  const names = (from, to) => Array.from({ length: to - from }, (_, i) => `net${String(from + i).padStart(4, '0')}`);

  // ---- The network list ----
  await page.goto(base + '/admin/network/list/');
  assert.equal(await rows.count(), 50);
  assert.equal(await count.textContent(), '1–50 of 1000');
  assert.deepEqual(await column(0), names(0, 50));
  assert.equal(await sortedOf('Name'), 'ascending');

  // The skip link is the first tab stop; it leads to the content, whose
  // first link is next.
  await page.keyboard.press('Tab');
  const focused = () => page.evaluate(() => {
    const e = document.activeElement;
    const r = e.getBoundingClientRect();
    return { text: e.textContent.trim().split('\n')[0], id: e.id, shown: r.width > 0 && r.top >= 0 && r.bottom <= innerHeight };
  });
  assert.deepEqual(await focused(), { text: 'Skip to main content', id: '', shown: true });
  await check(page, 'network-list-skip-link');
  await page.keyboard.press('Enter');
  assert.equal((await focused()).id, 'main');
  await page.keyboard.press('Tab');
  assert.equal((await focused()).text, 'Create');
  await check(page, 'network-list');

  await page.getByRole('button', { name: 'Next' }).click();
  assert.equal(await count.textContent(), '51–100 of 1000');
  assert.deepEqual(await column(0), names(50, 100));
  assert.equal(hash(), '#page=2');
  assert.equal(await page.getByText('Page 2 of 20').isVisible(), true);
  await check(page, 'network-list-page-2');

  // Part of a name, typed: one network.
  const times = await typeTimed(page, filter, '0457');
  assert.deepEqual(await column(0), ['net0457']);
  assert.deepEqual(await column(1), [networkAddress(457)]);
  assert.equal(await count.textContent(), '1–1 of 1 matching “0457” (1000 in all)');
  assert.equal(hash(), '#q=0457');
  assert.equal(await page.getByRole('navigation', { name: 'Pages of networks' }).isVisible(), false);
  console.log(`filter over ${NETWORKS} networks: key press to next frame ${times.map((t) => t.toFixed(1)).join(', ')} ms ` +
              `(at most ${Math.max(...times).toFixed(1)} ms)`);
  await check(page, 'network-list-filtered');
  // A reload keeps the filter; so does an address with it.
  await page.reload();
  assert.deepEqual(await column(0), ['net0457']);
  assert.equal(await filter.inputValue(), '0457');
  // The skip link leaves the fragment, and so the filter, alone.
  await page.locator('a.skip-link').focus();
  await page.keyboard.press('Enter');
  assert.equal((await focused()).id, 'main');
  assert.equal(hash(), '#q=0457');
  assert.deepEqual(await column(0), ['net0457']);
  await page.goto(base + '/admin/network/list/#q=net09');
  assert.equal(await filter.inputValue(), 'net09');
  assert.equal(await count.textContent(), '1–50 of 100 matching “net09” (1000 in all)');
  assert.deepEqual(await column(0), names(900, 950));
  // An address is found by part of it; words narrow one another.
  await filter.fill(networkAddress(123).slice(0, -2));
  assert.ok((await column(1)).includes(networkAddress(123)));
  await filter.fill(`net0123 ${networkAddress(123)}`);
  assert.deepEqual(await column(0), ['net0123']);
  await filter.fill('zzz');
  assert.equal(await rows.count(), 0);
  assert.equal(await count.textContent(), 'No network matches “zzz” (1000 in all).');
  await check(page, 'network-list-no-match');
  await filter.fill('');
  assert.equal(hash(), '');

  // Sorting: by address as numbers (10.0.9.0 before 10.0.10.0), both ways;
  // by name the other way.
  const asNumber = (a) => a.split('.').reduce((n, b) => n * 256 + Number(b), 0);
  const all = Array.from({ length: NETWORKS }, (_, i) => networkAddress(i)).sort((a, b) => asNumber(a) - asNumber(b));
  await sortBy('Network');
  assert.equal(await sortedOf('Network'), 'ascending');
  assert.equal(await sortedOf('Name'), null);
  assert.deepEqual(await column(1), all.slice(0, 50));
  assert.equal(hash(), '#sort=network');
  await sortBy('Network');
  assert.equal(await sortedOf('Network'), 'descending');
  assert.deepEqual(await column(1), all.slice(-50).reverse());
  assert.equal(hash(), '#sort=network&order=desc');
  await check(page, 'network-list-sorted');
  await sortBy('Name');
  await sortBy('Name');
  assert.equal(await sortedOf('Name'), 'descending');
  assert.deepEqual(await column(0), names(950, 1000).reverse());
  // Sorted and filtered, across a reload.
  await filter.fill('net01');
  await page.reload();
  assert.deepEqual(await column(0), names(150, 200).reverse());
  assert.equal(await count.textContent(), '1–50 of 100 matching “net01” (1000 in all)');
  await filter.fill('');

  // ---- The network of 200 peers ----
  // Two peers are heard from; peer 10 last.
  for (const n of [20, 10]) {
    const r = await fetch(base + '/peer/fetch-state/', {
      headers: { Authorization: 'Basic ' + Buffer.from(':' + bigPeers[n - 1].key).toString('base64') },
    });
    assert.equal(r.status, 200);
    await new Promise((r) => setTimeout(r, 1100));
  }
  const bigView = `/admin/network/view/?NetworkID=${BIG + 1}`;
  await page.goto(base + bigView);
  assert.deepEqual(await visibleTables(page), [
    ['Network', `${networkAddress(BIG)}/24`],
    ['Address', 'Name', 'Public IP', 'Port', 'Relay', 'Registered', 'Last seen', 'Changed'],
  ]);
  assert.equal(await page.locator('table.peer-status').isVisible(), false);
  assert.equal(await rows.count(), 50);
  assert.equal(await count.textContent(), '1–50 of 200');
  const peerRow = (p) => [bigPrefix + p.ip, p.name, p.publicIP, String(p.port), p.relay ? 'yes' : 'no',
    p.enc.length ? `yes enc ${fingerprint(p.enc)} sign ${p.sign.length ? fingerprint(p.sign) : 'none'}` : 'no'];
  const shown = await cells(page, 'main table.peer-list tbody tr');
  assert.deepEqual(shown.map((r) => r.slice(0, 6)), bigPeers.slice(0, 50).map(peerRow));
  for (const [i, r] of shown.entries()) assert.match(r[6], [10, 20].includes(i + 1) ? /^\d+ s ago$/ : /^never$/);
  assert.match(shown[0][7], /^1 min ago$/);
  // Its fingerprints carry their whole digest.
  const p5 = bigPeers[4];
  const sign5 = page.getByRole('button', { name: `${fingerprint(p5.sign)}, copy the signing key fingerprint` });
  assert.equal(await sign5.getAttribute('title'), `SHA-256 ${digest(p5.sign)} (click to copy)`);
  await sign5.click();
  await page.locator('#copy-notice').filter({ hasText: digest(p5.sign) }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), digest(p5.sign));
  await check(page, 'network-view');

  await page.getByRole('button', { name: 'Next' }).click();
  assert.equal(await count.textContent(), '51–100 of 200');
  assert.deepEqual((await cells(page, 'main table.peer-list tbody tr')).map((r) => r.slice(0, 6)),
                   bigPeers.slice(50, 100).map(peerRow));
  await check(page, 'network-view-page-2');

  // Found by public IP, by whole address, by name.
  const v6 = bigPeers.filter((p) => p.publicIP.startsWith('2001:db8::'));
  await filter.fill('2001:db8::');
  assert.deepEqual(await column(1), v6.map((p) => p.name));
  assert.equal(await count.textContent(), `1–${v6.length} of ${v6.length} matching “2001:db8::” (200 in all)`);
  await check(page, 'network-view-filtered');
  await filter.fill(`${bigPrefix}200`);
  assert.deepEqual(await column(1), ['peer199']);
  await filter.fill('peer19');
  assert.deepEqual(await column(1), ['peer19', ...Array.from({ length: 10 }, (_, i) => `peer${190 + i}`)]);
  await filter.fill('');

  // Sorted by address, port and last seen.
  await sortBy('Address');
  assert.deepEqual(await column(0), bigPeers.slice(-50).reverse().map((p) => bigPrefix + p.ip));
  await sortBy('Port');
  const ports = bigPeers.map((p) => p.port).sort((a, b) => a - b);
  assert.deepEqual((await column(3)).map(Number), ports.slice(0, 50));
  await sortBy('Last seen');
  await sortBy('Last seen');
  assert.equal(await sortedOf('Last seen'), 'descending');
  assert.deepEqual((await column(1)).slice(0, 3), ['peer10', 'peer20', 'peer1']);
  assert.equal(hash(), '#sort=last-seen&order=desc');
  await check(page, 'network-view-sorted');

  // A peer's own page: the whole address, relay as a word, its fingerprints
  // copy their digest; its long name and address are not broken at 390.
  const p11 = bigPeers[10];
  await page.goto(base + `/admin/peer/view/?NetworkID=${BIG + 1}&PeerIP=${p11.ip}`);
  assert.deepEqual(await cells(page, 'table.def-list tr'),
                   [['Peer IP', bigPrefix + p11.ip], ['Public IP', p11.publicIP], ['Port', String(p11.port)], ['Relay', 'no']]);
  assert.equal(await page.getByRole('button', { name: `${fingerprint(p11.enc)}, copy the encryption key fingerprint` })
    .getAttribute('title'), `SHA-256 ${digest(p11.enc)} (click to copy)`);
  await check(page, 'peer-view-long');

  // ---- The peer form ----
  await page.goto(base + `/admin/peer/create/?NetworkID=${BIG + 1}`);
  const ip = page.getByLabel('IP', { exact: true });
  assert.equal(await ip.inputValue(), '3');
  assert.equal(await page.locator('.address-prefix').textContent(), bigPrefix);
  const hint = async (label) => page.locator('#' + (await page.getByLabel(label, { exact: true }).getAttribute('aria-describedby'))).innerText();
  assert.match(await hint('IP'), new RegExp(`1 to 255.*${bigPrefix.replace(/\./g, '\\.')}3 is the lowest free one\\.`));
  assert.equal(await hint('Name'), 'Lowercase a–z, 0–9, “.” and “-”; no two peers share a name, in any network.');
  assert.match(await hint('Public IP'), /IPv4 \(192\.0\.2\.10\) or IPv6 \(2001:db8::1\); blank for none\./);
  assert.match(await hint('Port'), /1 to 65535; 0 stands for 456\./);
  await check(page, 'peer-create');
  // Mistakes are named as they are typed.
  await ip.fill('7');
  assert.match(await hint('IP'), /is taken by “peer6”\.$/);
  assert.equal(await ip.getAttribute('aria-invalid'), 'true');
  await page.getByLabel('Name').fill('peer5');
  assert.match(await hint('Name'), new RegExp(`“peer5” is taken by ${bigPrefix.replace(/\./g, '\\.')}6 in this network\\.$`));
  await page.getByLabel('Public IP').fill('1.2.3.4:80');
  assert.match(await hint('Public IP'), /Not an address: unexpected character\.$/);
  await page.getByLabel('Port').fill('70000');
  assert.match(await hint('Port'), /Above 65535\.$/);
  await check(page, 'peer-create-mistakes');
  await ip.fill('3');
  assert.match(await hint('IP'), /3 is free\.$/);
  assert.equal(await ip.getAttribute('aria-invalid'), null);
  await page.getByLabel('Name').fill('Peer 5');
  assert.match(await hint('Name'), /“P” is not allowed/);
  await page.getByLabel('Name').fill('newpeer');
  await page.getByLabel('Public IP').fill('');
  await page.getByLabel('Port').fill('51820');
  assert.equal(await page.locator('[aria-invalid=true]').count(), 0);
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Save' }).click()]);
  assert.equal(new URL(page.url()).search, `?NetworkID=${BIG + 1}&PeerIP=3`);
  await page.goto(base + `/admin/peer/create/?NetworkID=${BIG + 1}`);
  assert.equal(await ip.inputValue(), '202');

  // ---- Without script: the pages as the hub writes them ----
  const plain = await browser.newContext({ viewport: SIZES[0], javaScriptEnabled: false });
  const p2 = await plain.newPage();
  await signIn(p2, base, password);
  await p2.goto(base + '/admin/network/list/#q=0457');
  assert.equal(await p2.locator('main table tbody tr').count(), NETWORKS);
  assert.equal(await p2.getByRole('searchbox').count(), 0);
  await p2.goto(base + bigView);
  assert.deepEqual(await visibleTables(p2), [
    ['Network', `${networkAddress(BIG)}/24`],
    ['PeerIP', 'Name', 'Public IP', 'Port', 'Relay'],
    ['Peer', 'Registered', 'Last seen', 'Changed'],
  ]);
  assert.deepEqual((await cells(p2, 'main table:not(.def-list):not(.peer-status) tbody tr')).slice(0, 2),
                   bigPeers.slice(0, 2).map((p) => [String(p.ip), p.name, p.publicIP, String(p.port), p.relay ? 'T' : 'F']));
  await p2.goto(base + `/admin/peer/create/?NetworkID=${BIG + 1}`);
  assert.equal(await p2.getByLabel('IP', { exact: true }).inputValue(), '0');
  assert.equal(await p2.locator('.field-hint, .address-prefix').count(), 0);
  await plain.close();

  // ---- The script's verdicts are the hub's ----
  // Each value is posted to the hub in a form that is otherwise good; the
  // hub stores it exactly when the script accepts it, and refuses it
  // otherwise, with the reason the script names.
  await page.goto(base + '/admin/network/create/');
  const csrf = await page.locator('input[name=CSRF]').getAttribute('value');
  let free = 202;
  let unique = 0;
  const name = () => `case${++unique}`;
  const cases = [
    ...['lab1', ' lab2 ', '\u00a0lab3\u3000', 'Lab4', 'lab-5', 'lab.6', 'lab 7', '', '   ', 'abcdefghijklmnop', 'abcdefghijklmnopq',
        'caf\u00e9', 'lab8\u200b', '\ufefflab9', 'a'].map((v) =>
      ({ rule: 'networkName', value: v, path: '/admin/network/create/', form: { Name: v, Network: `10.9.${++unique}.0` } })),
    ...['10.9.200.0', ' 10.9.201.0 ', '172.16.9.0', '192.168.9.0', '10.9.202.1', '0.9.0.0', '8.8.8.0', '172.32.0.0',
        '10.9.203', '10.9.204.0/24', '010.9.205.0', '10.9.256.0', '::ffff:10.9.206.0', 'fd00::', '', 'x', '10..1.0',
        '1.2.3.4.5', '%eth0', '10.9.207.0%x'].map((v) =>
      ({ rule: 'networkAddress', value: v, path: '/admin/network/create/', form: { Name: name(), Network: v } })),
    ...['web1', 'web.2-x', ' web3 ', '\u2003web4\u2003', '', 'Web5', 'web_6', 'web 7', 'w\u00e9b8', '\ufeffweb9', 'web10\u0085'].map((v) =>
      ({ rule: 'peerName', value: v, form: { IP: String(free++), Name: v, PublicIP: '', Port: '1' } })),
    ...['192.0.2.1', '', '  ', '2001:db8::1', '::', '::ffff:1.2.3.4', 'fe80::1%eth0', 'fe80::1%', '1.2.3.4:80', '[::1]',
        '1:2:3:4:5:6:7:8:9', '1::2::3', '1:2:3:4:5:6:7:8::', '12345::', '::1.2.3.4', '1:2:3:4:5:6:1.2.3.4',
        '1:2:3:4:5:1.2.3.4', '1:2:3:4:5:6:7:1.2.3.4', '1:2:3:4:5:6:7:8', '1:2:3:4:5:6:7::', '::1:2:3:4:5:6:7:8', 'abc', '1.2.3.04',
        '1.2.3.4 ', 'gg::1', ':1', '1:'].map((v) =>
      ({ rule: 'publicIP', value: v, form: { IP: String(free++), Name: name(), PublicIP: v, Port: '1' } })),
    ...['1', '65535', '0', '007', '65536', '', '-1', '1e3', ' 5', '99999999999999999999999'].map((v) =>
      ({ rule: 'port', value: v, form: { IP: String(free++), Name: name(), PublicIP: '', Port: v } })),
    ...['0', '255', '256', '', 'a', '+5', '300'].map((v) =>
      ({ rule: 'peerAddress', value: v, form: { IP: v, Name: name(), PublicIP: '', Port: '1' } })),
  ];
  for (const c of cases) {
    const said = await page.evaluate(([rule, value]) => window.hubRules[rule](value), [c.rule, c.value]);
    const answer = await page.request.post(base + (c.path || '/admin/peer/create/'), {
      form: { CSRF: csrf, ...(c.path ? {} : { NetworkID: String(BIG + 1) }), ...c.form }, maxRedirects: 0,
    });
    const what = `${c.rule}(${JSON.stringify(c.value)}): the script says ${JSON.stringify(said)}, the hub ${answer.status()} ` +
      JSON.stringify((await answer.text()).trim());
    // The form's own limit (an address byte of 0) is the script's alone.
    assert.equal(answer.status() === 303, said === null || said.hub === null, what);
    if (said?.hub) assert.ok((await answer.text()).includes(said.hub), what);
  }
  console.log(`${cases.length} values: the script's verdict is the hub's for each`);

  // ---- The big network deleted with its peers ----
  const sql = (q) => execFileSync('sqlite3', [join(root, 'db.sqlite3'), q]).toString().trim();
  const bigID = BIG + 1;
  const peersNow = () => Number(sql(`SELECT count(*) FROM peers WHERE NetworkID = ${bigID}`));
  const n = peersNow();
  assert.ok(n >= 200, `${n} peers`);
  const goTo = (text) => Promise.all([page.waitForNavigation(), page.getByRole('link', { name: text, exact: true }).click()]);
  await page.goto(base + `/admin/network/view/?NetworkID=${bigID}`);
  await goTo('Delete');
  assert.ok(await page.getByText('You must first delete all peers.').isVisible());
  assert.equal(await page.getByRole('link', { name: 'Back to the network', exact: true }).getAttribute('href'),
               `/admin/network/view/?NetworkID=${bigID}`);
  await check(page, 'network-delete-offer');
  await goTo(`Delete the network and its ${n} peers`);
  assert.equal(new URL(page.url()).pathname, '/admin/network/delete-with-peers/');
  const confirmButton = page.getByRole('button', { name: `Delete the network and its ${n} peers`, exact: true });
  // The destructive button has the focus (autofocus, applied at the next frame).
  await page.waitForFunction((t) => document.activeElement.textContent === t, `Delete the network and its ${n} peers`);
  await check(page, 'network-delete-with-peers');
  // A peer made after the page was shown: the delete is refused in place.
  const taken = new Set(sql(`SELECT PeerIP FROM peers WHERE NetworkID = ${bigID}`).split('\n').map(Number));
  const lateIP = [...Array(255).keys()].map((i) => i + 1).find((i) => !taken.has(i));
  const late = await page.request.post(base + '/admin/peer/create/', {
    form: { CSRF: csrf, NetworkID: String(bigID), IP: String(lateIP), Name: 'latecomer', PublicIP: '', Port: '1' }, maxRedirects: 0,
  });
  assert.equal(late.status(), 303, await late.text());
  const box = page.locator('.form-error[role=alert]');
  await confirmButton.click();
  await box.filter({ hasText: /\S/ }).waitFor();
  assert.match(await box.innerText(), /The network's peers changed since the page was shown: nothing was deleted\./);
  assert.equal(peersNow(), n + 1);
  await check(page, 'network-delete-with-peers-changed');
  // Shown again, it counts the new peer, and deletes all.
  const networksBefore = Number(sql('SELECT count(*) FROM networks'));
  const auditBefore = readFileSync(join(root, 'audit.log'), 'utf8').split('\n').filter(Boolean).length;
  await page.reload();
  await Promise.all([page.waitForNavigation(),
    page.getByRole('button', { name: `Delete the network and its ${n + 1} peers`, exact: true }).click()]);
  assert.equal(new URL(page.url()).pathname, '/admin/network/list/');
  assert.equal(await count.textContent(), `1–50 of ${networksBefore - 1}`);
  assert.equal(peersNow(), 0);
  assert.equal(sql(`SELECT count(*) FROM networks WHERE NetworkID = ${bigID}`), '0');
  const audit = readFileSync(join(root, 'audit.log'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const lines = audit.slice(auditBefore);
  assert.equal(lines.length, n + 2);
  assert.deepEqual(lines.slice(0, -1).map((l) => [l.Action, l.NetworkID]), Array(n + 1).fill(['peer-delete', bigID]));
  assert.deepEqual(lines.slice(0, -1).map((l) => l.PeerIP), [...lines.slice(0, -1).map((l) => l.PeerIP)].sort((a, b) => a - b));
  assert.ok(lines.some((l) => l.Name === 'latecomer' && l.PeerIP === lateIP));
  assert.deepEqual([lines.at(-1).Action, lines.at(-1).NetworkID, lines.at(-1).Name], ['network-delete', bigID, `net0${BIG}`]);
  console.log(`net0${BIG} deleted with its ${n + 1} peers: ${lines.length} audit lines`);
  assert.deepEqual(problems, []);
  await context.close();

  console.log(`lists test passed (hub made in ${made} ms); ${check.checked.length} page states checked, screenshots in ${check.dir}`);
} catch (e) {
  failed = true;
  console.error(e);
  console.error('--- hub log (end) ---\n' + log().slice(-4000));
} finally {
  await browser.close();
  stop();
}
process.exit(failed ? 1 : 0);
