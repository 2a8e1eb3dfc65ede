// The console's forms, enhanced. Without this script every form posts and
// every link leads as the pages say; with it:
//  - a form is sent with fetch: a redirect is followed as before, and an
//    error answer is shown next to the form, which keeps what was typed;
//  - the Delete and New API key links ask for confirmation in place, with
//    the forms their pages carry hidden for this;
//  - the API key gets a copy button.
'use strict';

(() => {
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

  async function send(form, event) {
    event.preventDefault();
    if (form.consoleBusy) return;
    form.consoleBusy = true;
    if (form.consoleError) form.consoleError.replaceChildren();
    const buttons = form.querySelectorAll('button[type=submit], button:not([type])');
    buttons.forEach((b) => { b.disabled = true; });
    form.setAttribute('aria-busy', 'true');
    try {
      const resp = await fetch(form.action, {
        method: 'POST',
        body: new URLSearchParams(new FormData(form)),
        credentials: 'same-origin',
        redirect: 'follow',
      });
      if (resp.ok && resp.redirected) {
        window.location.assign(resp.url);
        return;
      }
      // Every console form answers a redirect when it succeeds.
      const text = (await resp.text()).trim() || `${resp.status} ${resp.statusText}`;
      showError(form, resp.status >= 500 ? 'Failed:' : resp.status >= 400 ? 'Refused:' : 'Unexpected answer:', text);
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

  function copyButton(button) {
    const source = document.querySelector(button.dataset.copyFrom);
    if (!source) return;
    const status = document.createElement('span');
    status.setAttribute('role', 'status');
    status.className = 'copy-status';
    button.after(status);
    button.hidden = false;
    button.addEventListener('click', async () => {
      try {
        await copyText(source.textContent.trim());
        status.textContent = 'Copied.';
      } catch (e) {
        status.textContent = 'Could not copy: select the key instead.';
      }
      setTimeout(() => { status.textContent = ''; }, 4000);
    });
  }

  document.querySelectorAll('form').forEach((form) => {
    if (form.method.toLowerCase() === 'post') form.addEventListener('submit', (event) => send(form, event));
  });
  document.querySelectorAll('[data-confirm-for]').forEach(confirmInPlace);
  document.querySelectorAll('button[data-copy-from]').forEach(copyButton);
})();
