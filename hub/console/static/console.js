// The console's forms, enhanced. Without this script every form posts and
// every link leads as the pages say; with it:
//  - a form is sent with fetch: a redirect is followed as before, and an
//    error answer is shown next to the form, which keeps what was typed;
//    the hub is asked for problem documents (application/problem+json),
//    whose detail, saying what to fix, is shown beside the field at fault
//    (or under the form's message when no field of the form is);
//  - each field states the hub's rule for it (rules.js) and says, as one
//    types, what the hub would refuse; the peer form offers the network's
//    lowest free address, with the network's prefix before the byte;
//  - the Delete and New API key links ask for confirmation in place, with
//    the forms their pages carry hidden for this;
//  - the API key gets a copy button, and a new one is shown with it once
//    made.
'use strict';

(() => {
  const rules = window.hubRules;

  // The message box of a form, made once: an alert, so that screen readers
  // announce what is written into it.
  function errorBox(form) {
    if (form.consoleError) return form.consoleError;
    const box = document.createElement('div');
    box.className = 'form-error';
    box.setAttribute('role', 'alert');
    box.id = 'form-error-' + (errorBox.count = (errorBox.count || 0) + 1);
    form.before(box);
    form.setAttribute('aria-describedby', box.id);
    form.consoleError = box;
    return box;
  }

  function showError(form, title, text) {
    const box = errorBox(form);
    box.replaceChildren();
    const strong = document.createElement('strong');
    strong.textContent = title;
    box.append(strong, document.createElement('br'), text);
  }

  // The detail of a problem, in an element of its own beside the field it
  // names (after the field's rule, when it states one), which is marked
  // invalid and described by it; under the form's message when the form
  // shows no such field.
  let refusals = 0;
  function showProblem(form, problem) {
    const note = document.createElement('p');
    note.className = 'field-refusal';
    note.id = 'field-refusal-' + ++refusals;
    note.textContent = problem.detail;
    const name = typeof problem.field === 'string' ? problem.field : '';
    const input = name && [...form.elements].find((e) => e.name === name && e.type !== 'hidden');
    if (!input) {
      errorBox(form).after(note);
      return;
    }
    let place = input.closest('.address-field') || input;
    if (place.nextElementSibling && place.nextElementSibling.classList.contains('field-hint')) {
      place = place.nextElementSibling;
    }
    place.after(note);
    input.setAttribute('aria-invalid', 'true');
    input.setAttribute('aria-describedby', [input.getAttribute('aria-describedby'), note.id].filter(Boolean).join(' '));
    input.consoleRefusal = note.id;
  }

  // Takes away what showProblem added to the form.
  function clearProblems(form) {
    const box = form.consoleError;
    if (box && box.nextElementSibling && box.nextElementSibling.classList.contains('field-refusal')) {
      box.nextElementSibling.remove();
    }
    for (const input of form.elements) {
      if (!input.consoleRefusal) continue;
      document.getElementById(input.consoleRefusal)?.remove();
      const rest = (input.getAttribute('aria-describedby') || '').split(' ').filter((id) => id && id !== input.consoleRefusal);
      if (rest.length) input.setAttribute('aria-describedby', rest.join(' '));
      else input.removeAttribute('aria-describedby');
      input.removeAttribute('aria-invalid');
      input.consoleRefusal = null;
    }
  }

  // The problem document of an answer, or null for any other answer.
  function problemOf(resp, text) {
    const type = (resp.headers.get('Content-Type') || '').split(';')[0].trim().toLowerCase();
    if (resp.ok || type !== 'application/problem+json') return null;
    try {
      const doc = JSON.parse(text);
      return doc && typeof doc.detail === 'string' && doc.detail ? doc : null;
    } catch (e) {
      return null;
    }
  }

  async function send(form, event) {
    event.preventDefault();
    if (form.consoleBusy) return;
    form.consoleBusy = true;
    if (form.consoleError) form.consoleError.replaceChildren();
    clearProblems(form);
    const buttons = form.querySelectorAll('button[type=submit], button:not([type])');
    buttons.forEach((b) => { b.disabled = true; });
    form.setAttribute('aria-busy', 'true');
    try {
      const resp = await fetch(form.action, {
        method: 'POST',
        body: new URLSearchParams(new FormData(form)),
        headers: { Accept: 'application/problem+json' },
        credentials: 'same-origin',
        redirect: 'follow',
      });
      if (resp.ok && resp.redirected) {
        if (new URL(form.action).pathname === '/admin/peer/rotate-key/') rotated.remember(resp.url);
        window.location.assign(resp.url);
        return;
      }
      // Every console form answers a redirect when it succeeds.
      const body = await resp.text();
      const problem = problemOf(resp, body);
      // The form's message says what the hub's error says, as without a
      // problem document; the detail goes beside the field.
      const text = (problem ? problem.error || problem.title : body).trim() || `${resp.status} ${resp.statusText}`;
      showError(form, resp.status >= 500 ? 'Failed:' : resp.status >= 400 ? 'Refused:' : 'Unexpected answer:', text);
      if (problem) showProblem(form, problem);
    } catch (e) {
      showError(form, 'No answer:', 'the hub could not be reached (' + e.message + ').');
    } finally {
      form.consoleBusy = false;
      form.removeAttribute('aria-busy');
      buttons.forEach((b) => { b.disabled = false; });
    }
  }

  // A link that leads to a confirmation page: with a form of the page
  // naming it, the confirmation is asked right here.
  function confirmInPlace(panel, index) {
    const href = panel.dataset.confirmFor;
    const link = [...document.querySelectorAll('a[href]')].find((a) => a.getAttribute('href') === href);
    if (!link) return;
    const submit = panel.querySelector('button[type=submit]');
    const question = panel.querySelector('p');
    if (question) {
      question.id = question.id || 'confirm-' + index;
      submit.setAttribute('aria-describedby', question.id);
    }
    link.setAttribute('aria-expanded', 'false');
    const close = () => {
      panel.hidden = true;
      link.setAttribute('aria-expanded', 'false');
      link.focus();
    };
    link.addEventListener('click', (event) => {
      event.preventDefault();
      panel.hidden = false;
      link.setAttribute('aria-expanded', 'true');
      submit.focus();
    });
    panel.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') close();
    });
    const cancel = panel.querySelector('[data-cancel]');
    if (cancel) {
      cancel.addEventListener('click', (event) => {
        event.preventDefault();
        close();
      });
    }
  }

  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
    // Plain HTTP on another host than this one: the older way.
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.className = 'copy-source';
    document.body.append(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    return ok ? Promise.resolve() : Promise.reject(new Error('copy refused'));
  }

  // Copies text and says so in status for a few seconds.
  async function copyAndSay(text, status, what) {
    clearTimeout(status.consoleTimer);
    try {
      await copyText(text);
      status.textContent = 'Copied' + (what ? ' ' + what : '') + '.';
    } catch (e) {
      status.textContent = 'Could not copy: select the text instead.';
    }
    status.consoleTimer = setTimeout(() => { status.textContent = ''; }, 4000);
  }

  function copyButton(button) {
    const source = document.querySelector(button.dataset.copyFrom);
    if (!source) return;
    const status = document.createElement('span');
    status.setAttribute('role', 'status');
    status.className = 'copy-status';
    button.after(status);
    button.hidden = false;
    button.addEventListener('click', () => copyAndSay(source.textContent.trim(), status));
  }

  // One message for the page's other copy buttons (fingerprints), at the
  // window's foot.
  function notice() {
    let box = document.getElementById('copy-notice');
    if (!box) {
      box = document.createElement('div');
      box.id = 'copy-notice';
      box.className = 'copy-notice';
      box.setAttribute('role', 'status');
      document.body.append(box);
    }
    return box;
  }

  // A key's fingerprint as a button: the short form shown, the whole digest
  // in its tooltip, copied on click.
  function fingerprintButton(short, digest, what) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'fingerprint';
    const code = document.createElement('code');
    code.textContent = short;
    button.append(code);
    if (digest) {
      button.title = `SHA-256 ${digest} (click to copy)`;
      button.setAttribute('aria-label', `${short}, copy the ${what} fingerprint`);
      button.addEventListener('click', () => copyAndSay(digest, notice(), `the ${what} fingerprint ${digest}`));
    }
    return button;
  }

  // ---- The network's addresses ----

  // The network's first three bytes with a dot ("10.1.2."), from the page's
  // data; empty outside a network's pages.
  function networkPrefix() {
    const data = document.getElementById('network-data');
    const read = data ? rules.address(data.dataset.address || '') : { bytes: [] };
    return read.bytes && read.bytes.length === 4 ? read.bytes.slice(0, 3).join('.') + '.' : '';
  }

  // ---- Fields that state their rule and check it as typed ----

  let hints = 0;
  // Puts the rule under the field (after `place`, the field by default),
  // and checks the value on every change: check gives null (nothing to
  // say), the problem in words, or { note } for a value that is fine.
  function helpField(input, rule, check, place = input) {
    const hint = document.createElement('div');
    hint.className = 'field-hint';
    hint.id = 'field-hint-' + ++hints;
    const text = document.createElement('span');
    text.textContent = rule;
    const problem = document.createElement('span');
    problem.className = 'field-problem';
    problem.setAttribute('aria-live', 'polite');
    hint.append(text, problem);
    place.after(hint);
    input.setAttribute('aria-describedby', [input.getAttribute('aria-describedby'), hint.id].filter(Boolean).join(' '));
    const run = () => {
      const said = check(input.value);
      const bad = typeof said === 'string';
      problem.textContent = bad ? said : said ? said.note : '';
      problem.classList.toggle('field-note', !!said && !bad);
      if (bad) input.setAttribute('aria-invalid', 'true');
      else input.removeAttribute('aria-invalid');
    };
    input.addEventListener('input', run);
    input.consoleCheck = run;
    return run;
  }

  const why = (found) => (found ? found.why : null);

  // The address byte of a new peer: the prefix before it, the lowest free
  // byte offered, a taken one named.
  function peerAddressField(input, taken) {
    const prefix = networkPrefix();
    const group = document.createElement('div');
    group.className = 'address-field';
    const shown = document.createElement('span');
    shown.className = 'address-prefix';
    shown.setAttribute('aria-hidden', 'true');
    shown.textContent = prefix;
    input.before(group);
    group.append(shown, input);
    let free = 0;
    for (let b = 1; b <= 255 && !free; b++) if (!taken.has(b)) free = b;
    if (free && (input.value === '0' || input.value === '')) input.value = String(free);
    const rule = `${rules.hints.peerAddress} ` +
      (free ? `${prefix}${free} is the lowest free one.` : `Every one of ${prefix}1 to ${prefix}255 is taken.`);
    helpField(input, rule, (value) => {
      const found = why(rules.peerAddress(value));
      if (found) return found;
      const b = Number(value);
      if (taken.has(b)) return `${prefix}${b} is taken by “${taken.get(b)}”.`;
      return { note: `${prefix}${b} is free.` };
    }, group);
  }

  function peerNameField(input, names, own) {
    helpField(input, rules.hints.peerName, (value) => {
      const found = why(rules.peerName(value));
      if (found) return found;
      const name = rules.trim(value);
      if (name !== own && names.has(name)) return `“${name}” is taken by ${names.get(name)} in this network.`;
      return null;
    });
  }

  function helpForms() {
    const byName = (form, name) => form.querySelector(`input[name="${name}"]`);
    for (const form of document.querySelectorAll('form')) {
      if (form.method.toLowerCase() !== 'post') continue;
      const network = byName(form, 'Network');
      const publicIP = byName(form, 'PublicIP');
      const newPassword = byName(form, 'NewPassword');
      if (network) {
        helpField(byName(form, 'Name'), rules.hints.networkName, (v) => (v === '' ? null : why(rules.networkName(v))));
        helpField(network, rules.hints.networkAddress, (v) => (v === '' ? null : why(rules.networkAddress(v))));
      } else if (publicIP) {
        // The peer forms: create (with the IP field) and edit.
        const taken = new Map();
        const names = new Map();
        const prefix = networkPrefix();
        for (const peer of document.getElementById('network-peers')?.content.querySelectorAll('[data-peer-ip]') || []) {
          taken.set(Number(peer.dataset.peerIp), peer.dataset.name);
          names.set(peer.dataset.name, prefix + peer.dataset.peerIp);
        }
        const ip = byName(form, 'IP');
        if (ip) peerAddressField(ip, taken);
        const fixed = form.querySelector('#PeerIP[disabled]');
        if (fixed && prefix) fixed.value = prefix + fixed.value;
        const name = byName(form, 'Name');
        peerNameField(name, names, ip ? undefined : name.value);
        helpField(publicIP, rules.hints.publicIP, (v) => why(rules.publicIP(v)));
        helpField(byName(form, 'Port'), rules.hints.port, (v) => why(rules.port(v)));
      } else if (newPassword) {
        const repeat = byName(form, 'NewPassword2');
        helpField(newPassword, rules.hints.newPassword, (v) => (v === '' ? null : why(rules.newPassword(v))));
        const again = helpField(repeat, 'The same again.', (v) =>
          (v !== '' && v !== newPassword.value ? 'Not the same as the new password.' : null));
        newPassword.addEventListener('input', again);
      }
    }
  }

  // ---- A new API key, shown once made ----

  // The rotation's form leads back to the peer's page: that page, opened
  // from there within a minute, says the key was replaced and shows it.
  const rotated = {
    remember(url) {
      try { sessionStorage.setItem('hub-rotated', JSON.stringify({ url, at: Date.now() })); } catch { /* no storage */ }
    },
    take() {
      let said = null;
      try {
        said = JSON.parse(sessionStorage.getItem('hub-rotated'));
        sessionStorage.removeItem('hub-rotated');
      } catch { /* no storage */ }
      return !!said && said.url === window.location.href && Date.now() - said.at < 60000;
    },
  };

  function showRotated() {
    const key = document.querySelector('details > p');
    const copy = document.querySelector('button[data-copy-from]');
    if (!key || !rotated.take()) return;
    const box = document.createElement('div');
    box.className = 'form-success';
    box.setAttribute('role', 'status');
    box.tabIndex = -1;
    const title = document.createElement('strong');
    title.textContent = 'A new API key was made.';
    const text = document.createElement('p');
    text.textContent = 'The old key no longer works: give the peer this one before its next request.';
    const shown = document.createElement('code');
    shown.className = 'api-key';
    shown.textContent = key.textContent.trim();
    box.append(title, text, shown);
    if (copy) {
      const actions = document.createElement('p');
      actions.className = 'key-actions';
      actions.append(copy, copy.nextElementSibling);
      box.append(actions);
    }
    document.querySelector('main h3').after(box);
    box.focus();
  }

  // ---- The peer's own page ----

  function peerView() {
    const def = document.querySelector('table.def-list');
    const keys = document.getElementById('peer-keys');
    if (!def || !keys) return;
    const prefix = networkPrefix();
    for (const row of def.rows) {
      const [label, value] = row.cells;
      if (label.textContent === 'Peer IP' && prefix) value.textContent = prefix + value.textContent;
      if (label.textContent === 'Relay') value.textContent = value.textContent === 'T' ? 'yes' : 'no';
    }
    const data = keys.content.querySelector('[data-peer-ip]');
    for (const div of document.querySelectorAll('dl.peer-status > div')) {
      const code = div.querySelector('dd > code');
      const what = div.querySelector('dt').textContent;
      if (!code || !data) continue;
      const digest = what === 'Encryption key' ? data.dataset.enc : data.dataset.sign;
      code.replaceWith(fingerprintButton(code.textContent, digest, what === 'Encryption key' ? 'encryption key' : 'signing key'));
    }
  }

  // The skip link moves the focus without touching the address, whose
  // fragment holds a list's filter.
  function skipLink() {
    const link = document.querySelector('a.skip-link');
    const main = document.getElementById('main');
    if (!link || !main) return;
    link.addEventListener('click', (event) => {
      event.preventDefault();
      main.focus();
    });
  }

  window.hubConsole = { fingerprintButton, networkPrefix };

  document.querySelectorAll('form').forEach((form) => {
    if (form.method.toLowerCase() === 'post') form.addEventListener('submit', (event) => send(form, event));
  });
  document.querySelectorAll('[data-confirm-for]').forEach(confirmInPlace);
  document.querySelectorAll('button[data-copy-from]').forEach(copyButton);
  skipLink();
  helpForms();
  peerView();
  showRotated();
})();
