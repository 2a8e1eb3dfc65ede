// The peer API against its OpenAPI description (hub/peerapi/peer/openapi.json), on
// a real hub: the served description is the file in the repository, and
// generated requests, valid and invalid, to every peer route get answers
// that the description allows and that a model of the hub predicts byte
// for byte (the states with their ETags, the error texts, the redirects).
// Part of them ask for problem documents (Accept: application/problem+json):
// their errors must then be documents with the status the mistake has, the
// key at fault, and the plain answer's text as the member "error".
//
//   node --test tests/api/peerapi.test.mjs
//   HUB_API_RUNS=10000 HUB_API_SEED=42 node --test tests/api/peerapi.test.mjs   # default 1000 runs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import fc from 'fast-check';

import { startHub, repo } from './hub.mjs';
import { Description, templateOf } from './describe.mjs';

const docText = readFileSync(join(repo, 'hub/peerapi/peer/openapi.json'), 'utf8');
const described = new Description(JSON.parse(docText));

const b64 = (x) => Buffer.from(x).toString('base64');

// Two networks; peer 2 registered from the start.
const fixture = {
  Networks: [
    { NetworkID: 1, Name: 'home', Network: '10.1.2.0' },
    { NetworkID: 2, Name: 'lab', Network: '10.9.0.0' },
  ],
  Peers: [
    { NetworkID: 1, PeerIP: 1, Version: 11, APIKey: 'LAPTOPKEY2345672345672345672345A', Name: 'laptop',
      PublicIP: '', Port: 51820, Relay: false, PubKey: '', PubSignKey: '' },
    { NetworkID: 1, PeerIP: 2, Version: 12, APIKey: 'RELAYKEY23456723456723456723456B', Name: 'relay',
      PublicIP: '192.0.2.10', Port: 51820, Relay: true, PubKey: b64('relay'), PubSignKey: '' },
    { NetworkID: 1, PeerIP: 255, Version: 13, APIKey: 'EDGEKEY234567234567234567234567C', Name: 'edge',
      PublicIP: '2001:db8::1', Port: 1, Relay: false, PubKey: '', PubSignKey: '' },
    { NetworkID: 2, PeerIP: 7, Version: 14, APIKey: 'PROBEKEY23456723456723456723456D', Name: 'probe',
      PublicIP: '', Port: 4500, Relay: false, PubKey: '', PubSignKey: '' },
  ],
};
const networkBytes = { 1: [10, 1, 2, 0], 2: [10, 9, 0, 0] };
const publicIPBytes = { '': [], '192.0.2.10': [192, 0, 2, 10],
  '2001:db8::1': [0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1] };

// ---- The model: what the hub stores, and the answers it gives ----

const model = fixture.Peers.map((p) => ({ ...p, Version: BigInt(p.Version), PublicIP: b64(publicIPBytes[p.PublicIP]) }));

const slotText = (p) => `{"PeerIP":${p.PeerIP},"Version":${p.Version},"Name":"${p.Name}","PublicIP":"${p.PublicIP}",` +
  `"Port":${p.Port},"Relay":${p.Relay},"PubKey":"${p.PubKey}","PubSignKey":"${p.PubSignKey}"}`;

function stateText(networkID) {
  const slots = new Array(256).fill('null');
  for (const p of model) if (p.NetworkID === networkID && p.PubKey !== '') slots[p.PeerIP] = slotText(p);
  return `{"Peers":[${slots.join(',')}]}`;
}
const tagOf = (body) => `"${createHash('sha256').update(body).digest('hex').slice(0, 32)}"`;

// What the hub makes of a wait field: seconds, or null for no wait.
function waitSeconds(query) {
  const field = new URLSearchParams(query).get('wait') ?? '';
  if (field === '' || /[^0-9]/.test(field)) return null;
  const n = BigInt(field);
  if (n > 300n) return 300;
  return n < 1n ? null : Number(n);
}

// Whether an If-None-Match value names tag.
function matches(value, tag) {
  if (value === undefined) return false;
  if (value.trim() === '*') return true;
  return value.split(',').map((t) => t.trim().replace(/^W\//, '')).includes(tag);
}

// ---- Generated requests ----

const printable = (max) => fc.array(fc.integer({ min: 0x20, max: 0x7e }), { maxLength: max })
  .map((a) => String.fromCharCode(...a));
const peerIndex = fc.integer({ min: 0, max: fixture.Peers.length - 1 });
const keyOf = (i) => fixture.Peers[i].APIKey;

// An Authorization field (undefined: none) and the peer it names, or null.
const auth = fc.oneof(
  { weight: 30, arbitrary: fc.record({ i: peerIndex, user: printable(12).filter((u) => !u.includes(':')),
    scheme: fc.constantFrom('Basic', 'basic', 'BASIC') })
    .map(({ i, user, scheme }) => ({ value: `${scheme} ${b64(`${user}:${keyOf(i)}`)}`, peer: i })) },
  { weight: 1, arbitrary: fc.constant({ value: undefined, peer: null }) },
  { weight: 1, arbitrary: fc.constant({ value: '', peer: null }) },
  { weight: 1, arbitrary: printable(40).map((s) => ({ value: `Basic ${s}`, peer: null })) },
  { weight: 1, arbitrary: peerIndex.map((i) => ({ value: `Bearer ${keyOf(i)}`, peer: null })) },
  { weight: 1, arbitrary: peerIndex.map((i) => ({ value: `Basic  ${b64(`:${keyOf(i)}`)}`, peer: null })) },
  { weight: 1, arbitrary: peerIndex.map((i) => ({ value: `Basic ${b64(keyOf(i))}`, peer: null })) },
  { weight: 1, arbitrary: peerIndex.map((i) => ({ value: `Basic ${b64(`u:${keyOf(i)}`).replace(/=+$/, '')}`, peer: null })) },
  { weight: 1, arbitrary: peerIndex.map((i) => ({ value: `Basic ${b64(`:${keyOf(i)}:x`)}`, peer: null })) },
  { weight: 1, arbitrary: peerIndex.map((i) => ({ value: `Basic ${b64(`:${keyOf(i).toLowerCase()}`)}`, peer: null })) },
  { weight: 1, arbitrary: fc.stringMatching(/^[A-Z2-7]{32}$/).map((k) => ({ value: `Basic ${b64(`:${k}`)}`, peer: null })) },
);

const keyBytes = fc.uint8Array({ maxLength: 48 }).map((a) => Buffer.from(a));
// A key's name as a peer may spell it: the reader ignores letter case
// (Unicode simple folding: the long s folds to s).
const nameOf = (name) => fc.constantFrom(name, name.toLowerCase(), name.toUpperCase(), name.replace('S', 'ſ'));
// A key's Base64 as a JSON string, maybe broken into lines or with an
// escaped first character: both read as the plain text.
const keyString = (bytes) => fc.record({ lines: fc.boolean(), escape: fc.boolean() }).map(({ lines, escape }) => {
  let text = b64(bytes);
  if (lines) text = text.replace(/(.{4})(?=.)/g, '$1\\r\\n');
  if (escape && text.length) text = `\\u00${text.charCodeAt(0).toString(16)}${text.slice(1)}`;
  return `"${text}"`;
});

const ok = (enc, sign) => ({ enc: b64(enc), sign: b64(sign) });
const notNull = (column) => `NOT NULL constraint failed: peers.${column}\n`;
const valid = (enc, sign) => `{"EncPubKey":"${b64(enc)}","PubSignKey":"${b64(sign)}"}`;

// A registration body and what the hub makes of it: { ok: {enc, sign} }
// (their Base64) or { error: the text or a pattern of it }.
const body = fc.oneof(
  { weight: 8, arbitrary: fc.record({ enc: keyBytes, sign: keyBytes }).chain(({ enc, sign }) => fc.record({
    encName: nameOf('EncPubKey'), signName: nameOf('PubSignKey'), encText: keyString(enc), signText: keyString(sign),
    signFirst: fc.boolean(), lead: fc.constantFrom('', ' ', '\n\t '),
    extra: fc.constantFrom('', '"Other":1,', '"EncPubKeys":"!!",', '"x":{"EncPubKey":5},', '"Name":[null,true],'),
    trail: fc.constantFrom('', ' trailing', '\n{"EncPubKey":5}', ']'),
  }).map((o) => {
    const fields = [`"${o.encName}":${o.encText}`, `"${o.signName}":${o.signText}`];
    if (o.signFirst) fields.reverse();
    return { text: `${o.lead}{${o.extra}${fields.join(',')}}${o.trail}`, ok: ok(enc, sign) };
  })) },
  { weight: 1, arbitrary: fc.tuple(keyBytes, keyBytes, keyBytes).map(([first, last, sign]) => ({
    text: `{"EncPubKey":"${b64(first)}","PubSignKey":"${b64(sign)}","encpubkey":"${b64(last)}"}`, ok: ok(last, sign) })) },
  { weight: 2, arbitrary: fc.tuple(keyBytes, fc.constantFrom('enc', 'sign', 'both', 'nullEnc', 'nullSign', 'null'))
    .map(([k, left]) => ({
      enc: { text: `{"PubSignKey":"${b64(k)}"}`, error: notNull('PubKey'), status: 422, field: 'EncPubKey' },
      sign: { text: `{"EncPubKey":"${b64(k)}"}`, error: notNull('PubSignKey'), status: 422, field: 'PubSignKey' },
      both: { text: '{}', error: notNull('PubKey'), status: 422, field: 'EncPubKey' },
      nullEnc: { text: `{"EncPubKey":null,"PubSignKey":"${b64(k)}"}`, error: notNull('PubKey'), status: 422, field: 'EncPubKey' },
      nullSign: { text: `{"EncPubKey":"${b64(k)}","PubSignKey":null}`, error: notNull('PubSignKey'), status: 422,
        field: 'PubSignKey' },
      null: { text: 'null', error: notNull('PubKey'), status: 422, field: 'EncPubKey' },
    })[left]) },
  { weight: 1, arbitrary: fc.constantFrom('', ' ', '\n', ' \t\r\n').map((text) => ({ text, error: 'EOF\n' })) },
  { weight: 1, arbitrary: fc.tuple(keyBytes, keyBytes, fc.nat()).map(([enc, sign, n]) => {
    const whole = valid(enc, sign);
    return { text: whole.slice(0, 1 + (n % (whole.length - 1))), error: 'unexpected EOF\n' };
  }) },
  { weight: 1, arbitrary: fc.tuple(fc.constantFrom('x', '<', 'a', ')', '}', '='), printable(10)).map(([c, rest]) => ({
    text: c + rest, error: `invalid character '${c}' looking for beginning of value\n` })) },
  { weight: 1, arbitrary: fc.constantFrom(['5', 'number'], ['"s"', 'string'], ['[1]', 'array'], ['true', 'boolean'],
    ['-1.5e3', 'number']).map(([text, kind]) => ({
    text, error: `json: cannot unmarshal ${kind} into PeerInitArgs of type object\n` })) },
  { weight: 1, arbitrary: fc.tuple(fc.constantFrom('EncPubKey', 'PubSignKey'), keyBytes,
    fc.constantFrom(['5', 'number'], ['true', 'boolean'], ['{}', 'object'], ['[1,2]', 'array'])).map(([field, k, [v, kind]]) => {
    const other = field === 'EncPubKey' ? 'PubSignKey' : 'EncPubKey';
    return { text: `{"${field}":${v},"${other}":"${b64(k)}"}`,
      error: `json: cannot unmarshal ${kind} into PeerInitArgs.${field} of type bytes\n`, field };
  }) },
  { weight: 1, arbitrary: fc.tuple(fc.constantFrom('EncPubKey', 'PubSignKey'), fc.constantFrom('AAE', 'AA*A', 'AA==AA', 'A',
    '====', 'AAA=A', 'AAEC\\u0000')).map(([field, bad]) => {
    const other = field === 'EncPubKey' ? 'PubSignKey' : 'EncPubKey';
    return { text: `{"${field}":"${bad}","${other}":""}`, error: /^illegal base64 data at input byte [0-9]+\n$/, field };
  }) },
  { weight: 1, arbitrary: fc.integer({ min: 65536, max: 100000 }).map((n) => ({
    text: `{"EncPubKey":"${'A'.repeat(n - n % 4)}","PubSignKey":""}`, tooLarge: true })) },
);

const contentType = fc.constantFrom(undefined, 'application/json', 'application/json', 'text/plain',
  'application/json; charset=utf-8', 'application/octet-stream', 'application/x-www-form-urlencoded');

// An Accept field (undefined: none) and whether it asks for problem
// documents.
const accept = fc.oneof(
  { weight: 4, arbitrary: fc.constant({ value: undefined, problem: false }) },
  { weight: 2, arbitrary: fc.constant({ value: 'application/problem+json', problem: true }) },
  { weight: 1, arbitrary: fc.constantFrom(
    { value: 'text/html, application/problem+json;q=0.9', problem: true },
    { value: 'Application/Problem+JSON; charset=utf-8', problem: true },
    { value: '*/*', problem: false },
    { value: 'application/problem+json;q=0', problem: false },
    { value: 'application/problem+json;q=0.5, text/plain', problem: false },
    { value: 'application/json', problem: false }) },
);

const registration = fc.record({
  kind: fc.constant('init'), auth, body, contentType, accept,
  path: fc.constantFrom('/peer/init/', '/peer/init/', '/peer/init/', '/peer/init/again', '/peer/init'),
});

const fetchState = fc.record({
  kind: fc.constant('fetch'), auth, accept,
  method: fc.constantFrom('GET', 'GET', 'GET', 'HEAD'),
  slash: fc.constantFrom(true, true, true, true, true, false),
  // A wait that the hub takes holds the request for a second: rare, so
  // that the run stays short.
  query: fc.oneof(
    { weight: 24, arbitrary: fc.constant('') },
    { weight: 8, arbitrary: fc.constantFrom('?wait=abc', '?wait=0', '?wait=-1', '?wait=1.5', '?wait=', '?wait=+1',
      '?other=1') },
    { weight: 2, arbitrary: fc.constantFrom('?wait=1', '?wait=%31', '?wait=2&wait=1', '?wait=301',
      '?wait=99999999999999999999999') },
  ),
  // The current tag is known when the request is sent.
  inm: fc.oneof(
    { weight: 3, arbitrary: fc.constant({ kind: 'none' }) },
    { weight: 3, arbitrary: fc.constant({ kind: 'current' }) },
    { weight: 1, arbitrary: fc.constant({ kind: 'weak' }) },
    { weight: 1, arbitrary: fc.constant({ kind: 'list' }) },
    { weight: 1, arbitrary: fc.constant({ kind: 'star' }) },
    { weight: 1, arbitrary: fc.stringMatching(/^"[0-9a-f]{32}"$/).map((t) => ({ kind: 'other', text: t })) },
    { weight: 1, arbitrary: printable(20).map((t) => ({ kind: 'other', text: t })) },
  ),
});

const description = fc.record({ kind: fc.constant('doc'), auth, method: fc.constantFrom('GET', 'HEAD') });

const request = fc.oneof({ weight: 5, arbitrary: registration }, { weight: 5, arbitrary: fetchState },
  { weight: 1, arbitrary: description });

// ---- Sending a request, and what it must get ----

function headersOf(auth, more = {}) {
  const h = { ...more };
  if (auth.value !== undefined) h.Authorization = auth.value;
  return h;
}

// A problem document with status, the key at fault (or none) and the
// plain answer's text as "error".
function expectProblem(res, status, field, text) {
  assert.equal(res.status, status, res.body.toString());
  assert.equal(res.headers['content-type'], 'application/problem+json');
  assert.equal(res.headers['x-content-type-options'], 'nosniff');
  const body = res.body.toString();
  assert.ok(body.endsWith('}\n'), body);
  const doc = JSON.parse(body);
  assert.equal(doc.status, status);
  assert.equal(doc.field, field, body);
  assert.ok(doc.detail.length > 0);
  if (text instanceof RegExp) assert.match(`${doc.error}\n`, text);
  else assert.equal(`${doc.error}\n`, text);
}

function expectText(res, status, text) {
  assert.equal(res.status, status);
  assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
  if (text instanceof RegExp) assert.match(res.body.toString(), text);
  else assert.equal(res.body.toString(), text);
}

// Each sender checks one request's answer and gives its status.
async function sendRegistration(hub, req) {
  const headers = headersOf(req.auth, req.contentType ? { 'Content-Type': req.contentType } : {});
  if (req.accept.value !== undefined) headers.Accept = req.accept.value;
  const res = await hub.request({ method: 'POST', path: req.path, headers, body: req.body.text });
  described.check('POST', req.path, res);
  // The error answer as the request asked for it.
  const refused = (status, field, text) => (req.accept.problem ? expectProblem(res, status, field, text)
    : expectText(res, text === 'Not authorized\n' || status === 413 ? status : 500, text));
  if (req.path === '/peer/init') {
    assert.equal(res.status, 301);
    assert.equal(res.headers.location, '/peer/init/');
  } else if (req.auth.peer === null) {
    refused(401, undefined, 'Not authorized\n');
  } else if (req.body.tooLarge) {
    assert.equal(res.headers.connection, 'close');
    refused(413, undefined, 'http: request body too large\n');
  } else if (req.contentType === 'application/x-www-form-urlencoded') {
    refused(415, undefined, 'EOF\n');
  } else if (req.body.error) {
    refused(req.body.status ?? 400, req.body.field, req.body.error);
  } else {
    registered(req, res);
  }
  return res.status;
}

// A registration that the hub took: the model takes it too.
function registered(req, res) {

  const peer = model.find((p) => p.APIKey === keyOf(req.auth.peer));
  const was = peer.Version;
  peer.PubKey = req.body.ok.enc;
  peer.PubSignKey = req.body.ok.sign;
  assert.equal(res.status, 200, res.body.toString());
  assert.equal(res.headers['content-type'], 'application/json');
  const text = res.body.toString();
  if (peer.PubKey !== '') {
    const version = text.match(new RegExp(`[\\[,]\\{"PeerIP":${peer.PeerIP},"Version":([0-9]+),`));
    assert.ok(version, `no slot for PeerIP ${peer.PeerIP} in ${text}`);
    peer.Version = BigInt(version[1]);
    assert.ok(peer.Version > was, `Version ${peer.Version} is not above ${was}`);
  }
  assert.equal(text, `{"PeerIP":${peer.PeerIP},"Network":"${b64(networkBytes[peer.NetworkID])}",` +
    `"NetworkState":${stateText(peer.NetworkID)}}\n`);
}

async function sendFetch(hub, req) {
  const path = (req.slash ? '/peer/fetch-state/' : '/peer/fetch-state') + req.query;
  const method = req.slash ? req.method : 'GET';
  const peer = req.auth.peer === null ? null : model.find((p) => p.APIKey === keyOf(req.auth.peer));
  const state = peer ? `${stateText(peer.NetworkID)}\n` : '';
  const tag = tagOf(state);
  let inm = { none: undefined, current: tag, weak: `W/${tag}`, list: `"0000", ${tag}`, star: '*' }[req.inm.kind] ??
    req.inm.text;
  // A held request waits its time out (nothing changes meanwhile): at most
  // a second here.
  const wait = waitSeconds(req.query.slice(1));
  if (peer && matches(inm, tag) && wait > 1) inm = '"0000"';
  const held = peer && matches(inm, tag) && wait !== null;
  const more = inm === undefined ? {} : { 'If-None-Match': inm };
  if (req.accept.value !== undefined) more.Accept = req.accept.value;
  const res = await hub.request({ method, path, headers: headersOf(req.auth, more) });
  described.check(method, path, res);
  if (!req.slash) {
    assert.equal(res.status, 301);
    assert.equal(res.headers.location, `/peer/fetch-state/${req.query}`);
  } else if (!peer) {
    assert.equal(res.status, 401);
    if (method === 'GET' && req.accept.problem) expectProblem(res, 401, undefined, 'Not authorized\n');
    else if (method === 'GET') expectText(res, 401, 'Not authorized\n');
  } else if (matches(inm, tag)) {
    assert.equal(res.status, 304, `${held ? 'held ' : ''}${method} ${path} If-None-Match: ${inm}`);
    assert.equal(res.headers.etag, tag);
    assert.equal(res.body.length, 0);
  } else {
    assert.equal(res.status, 200);
    assert.equal(res.headers.etag, tag);
    assert.equal(res.headers['content-type'], 'application/json');
    assert.equal(res.body.toString(), method === 'HEAD' ? '' : state);
  }
  return res.status;
}

async function sendDescription(hub, req) {
  const res = await hub.request({ method: req.method, path: '/peer/openapi.json', headers: headersOf(req.auth) });
  assert.equal(res.status, 200);
  if (req.method === 'HEAD') {
    assert.equal(res.headers['content-length'], String(Buffer.byteLength(docText)));
  } else {
    described.check('GET', '/peer/openapi.json', res);
    assert.equal(res.body.toString(), docText);
  }
  return res.status;
}

// ---- The tests ----

let hub;
before(async () => { hub = await startHub(fixture); });
after(async () => { await hub?.stop(); });

test('the served description is the one in the repository, and describes every peer route', async () => {
  const res = await hub.request({ method: 'GET', path: '/peer/openapi.json' });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'application/json');
  assert.equal(res.body.toString(), docText);
  const doc = JSON.parse(docText);
  assert.equal(doc.openapi, '3.1.0');
  assert.deepEqual(Object.keys(doc.paths).sort(),
    ['/peer/fetch-state', '/peer/fetch-state/', '/peer/init', '/peer/init/', '/peer/openapi.json']);
  assert.equal(templateOf('/peer/init/x?y'), '/peer/init/');
});

test('the model starts as the hub does', async () => {
  for (const [i, p] of fixture.Peers.entries()) {
    const res = await hub.request({ method: 'GET', path: '/peer/fetch-state/',
      headers: { Authorization: `Basic ${b64(`:${keyOf(i)}`)}` } });
    described.check('GET', '/peer/fetch-state/', res);
    assert.equal(res.body.toString(), `${stateText(p.NetworkID)}\n`);
    assert.equal(res.headers.etag, tagOf(res.body));
  }
});

test('a held fetch gets 304 when its wait is up, and 200 at once when the state changes', async () => {
  const laptop = { Authorization: `Basic ${b64(`:${keyOf(0)}`)}` };
  const relay = { Authorization: `Basic ${b64(`:${keyOf(1)}`)}` };
  const first = await hub.request({ method: 'GET', path: '/peer/fetch-state/', headers: laptop });
  const tag = first.headers.etag;
  let t0 = Date.now();
  const timedOut = await hub.request({ method: 'GET', path: '/peer/fetch-state/?wait=1',
    headers: { ...laptop, 'If-None-Match': tag } });
  described.check('GET', '/peer/fetch-state/?wait=1', timedOut);
  assert.equal(timedOut.status, 304);
  assert.equal(timedOut.headers.etag, tag);
  assert.ok(Date.now() - t0 >= 900, `answered after ${Date.now() - t0} ms`);

  // A registration of another peer answers the held request with the new state.
  const held = hub.request({ method: 'GET', path: '/peer/fetch-state/?wait=60',
    headers: { ...laptop, 'If-None-Match': tag } });
  await new Promise((r) => setTimeout(r, 200));
  const peer = model[1];
  peer.PubSignKey = b64('signed');
  const reg = await hub.request({ method: 'POST', path: '/peer/init/', headers: { ...relay, 'Content-Type': 'application/json' },
    body: `{"EncPubKey":"${peer.PubKey}","PubSignKey":"${peer.PubSignKey}"}` });
  described.check('POST', '/peer/init/', reg);
  assert.equal(reg.status, 200);
  peer.Version = BigInt(reg.body.toString().match(/"PeerIP":2,"Version":([0-9]+),/)[1]);
  const changed = await held;
  described.check('GET', '/peer/fetch-state/?wait=60', changed);
  assert.equal(changed.status, 200);
  assert.equal(changed.body.toString(), `${stateText(1)}\n`);
  assert.equal(changed.headers.etag, tagOf(changed.body));
  assert.notEqual(changed.headers.etag, tag);
});

test('generated peer requests get the described answers, as the model says', async () => {
  const runs = Number(process.env.HUB_API_RUNS || 1000);
  const seed = process.env.HUB_API_SEED ? Number(process.env.HUB_API_SEED) : undefined;
  const send = { init: sendRegistration, fetch: sendFetch, doc: sendDescription };
  const seen = new Map();
  await fc.assert(fc.asyncProperty(request, async (req) => {
    const status = await send[req.kind](hub, req);
    const key = `${req.kind} ${status}`;
    seen.set(key, (seen.get(key) || 0) + 1);
  }), { numRuns: runs, seed, includeErrorInReport: true });
  const tally = [...seen].sort().map(([k, n]) => `${k}: ${n}`).join(', ');
  console.log(`# answers: ${tally}`);
  // Each described answer but 503 (a full body budget) came up.
  for (const key of ['init 200', 'init 301', 'init 400', 'init 401', 'init 413', 'init 415', 'init 422', 'init 500',
    'fetch 200', 'fetch 301',
    'fetch 304', 'fetch 401', 'doc 200']) {
    assert.ok(seen.has(key), `no ${key} in ${runs} requests: ${tally}`);
  }
});
