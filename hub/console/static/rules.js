// The rules the hub applies to what the console's forms send, so that the
// script can check a value as it is typed and say what the hub would refuse.
// These are the hub's own, rule for rule and in the same order: the address
// reader of hub/service/address.cpp (ParseAddress), the number reader of
// lib/webutil/scanner.cpp, and the cleaning and checks of networks and peers
// in hub/store/checks.cpp. The hub checks every value again when
// the form is posted; a change to a rule there is a change here.
//
//   hubRules.networkName('Lab1')   // { hub: 'invalid network name', why: '“L” is not allowed: ...' }
//   hubRules.publicIP('192.0.2.1') // null: the hub takes it
//   hubRules.hints.peerName        // the rule, as the forms state it
'use strict';

window.hubRules = (() => {
  // ---- White space and text, as the hub reads them ----

  // The hub's white space (Unicode's, as its TrimSpace knows it).
  const isSpace = (c) => {
    switch (c) {
      case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
      case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
        return true;
      default:
        return c >= 0x2000 && c <= 0x200a;
    }
  };

  // The text without the white space at both ends, as the hub stores it.
  function trim(text) {
    const chars = [...text];
    let a = 0;
    let b = chars.length;
    while (a < b && isSpace(chars[a].codePointAt(0))) a++;
    while (b > a && isSpace(chars[b - 1].codePointAt(0))) b--;
    return chars.slice(a, b).join('');
  }

  const utf8Length = (text) => new TextEncoder().encode(text).length;

  // A character as a message names it: visible, or by its code.
  const show = (ch) => {
    if (ch === ' ') return 'A blank';
    if (/^[\x21-\x7e]$/.test(ch)) return `“${ch}”`;
    return `U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;
  };

  const failed = (hub, why) => ({ hub, why });

  // ---- Addresses ----

  // Reads the four dotted decimal fields of s; { bytes } or { error }.
  function ipv4Fields(s) {
    const out = [];
    let val = 0;
    let digits = 0;
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (c >= '0' && c <= '9') {
        if (digits === 1 && val === 0) return { error: 'IPv4 field has octet with leading zero' };
        val = val * 10 + (c.charCodeAt(0) - 48);
        digits++;
        if (val > 255) return { error: 'IPv4 field has value >255' };
      } else if (c === '.') {
        if (i === 0 || i === s.length - 1 || s[i - 1] === '.') return { error: 'IPv4 field must have at least one digit' };
        if (out.length === 3) return { error: 'IPv4 address too long' };
        out.push(val);
        val = 0;
        digits = 0;
      } else {
        return { error: 'unexpected character' };
      }
    }
    if (out.length < 3) return { error: 'IPv4 address too short' };
    out.push(val);
    return { bytes: out };
  }

  const hexValue = (c) => {
    const i = '0123456789abcdef'.indexOf(c.toLowerCase());
    return c.length === 1 && i >= 0 ? i : -1;
  };

  function ipv6(input) {
    let s = input;
    const pct = s.indexOf('%');
    if (pct >= 0) {
      if (pct + 1 === s.length) return { error: 'zone must be a non-empty string' };
      s = s.slice(0, pct); // the zone is dropped
    }
    const ip = new Array(16).fill(0);
    let ellipsis = -1; // where "::" stands, as a byte index into ip
    if (s.startsWith('::')) {
      ellipsis = 0;
      s = s.slice(2);
      if (s === '') return { bytes: ip };
    }
    let i = 0;
    while (i < 16) {
      let off = 0;
      let acc = 0;
      for (; off < s.length; off++) {
        const d = hexValue(s[off]);
        if (d < 0) break;
        if (off > 3) return { error: 'each group must have 4 or less digits' };
        acc = acc * 16 + d;
      }
      if (off === 0) return { error: 'each colon-separated field must have at least one digit' };
      if (off < s.length && s[off] === '.') {
        // The group was the start of a trailing IPv4 part.
        if (ellipsis < 0 && i !== 12) return { error: 'embedded IPv4 address must replace the final 2 fields of the address' };
        if (i + 4 > 16) return { error: 'too many hex fields to fit an embedded IPv4 at the end of the address' };
        const v4 = ipv4Fields(s);
        if (v4.error) return v4;
        ip.splice(i, 4, ...v4.bytes);
        s = '';
        i += 4;
        break;
      }
      ip[i] = acc >> 8;
      ip[i + 1] = acc & 0xff;
      i += 2;
      s = s.slice(off);
      if (s === '') break;
      if (s[0] !== ':') return { error: 'unexpected character, want colon' };
      if (s.length === 1) return { error: 'colon must be followed by more characters' };
      s = s.slice(1);
      if (s[0] === ':') {
        if (ellipsis >= 0) return { error: 'multiple :: in address' };
        ellipsis = i;
        s = s.slice(1);
        if (s === '') break;
      }
    }
    if (s !== '') return { error: 'trailing garbage after address' };
    if (i < 16) {
      if (ellipsis < 0) return { error: 'address string too short' };
      // Move the groups after "::" to the end and zero the gap.
      const n = 16 - i;
      for (let j = i - 1; j >= ellipsis; j--) ip[j + n] = ip[j];
      ip.fill(0, ellipsis, ellipsis + n);
    } else if (ellipsis >= 0) {
      return { error: 'the :: must expand to at least one field of zeros' };
    }
    return { bytes: ip };
  }

  // The bytes of an address typed by the operator, as the hub reads it:
  // { bytes } (none for a blank text) or { error } with the hub's reason.
  function address(text) {
    const s = trim(text);
    if (s === '') return { bytes: [] };
    for (const c of s) {
      if (c === '.') return ipv4Fields(s);
      if (c === ':') return ipv6(s);
      if (c === '%') return { error: 'missing IPv6 address' };
    }
    return { error: 'unable to parse IP' };
  }

  // ---- Numbers ----

  // A decimal number of at most `bits` bits, as the hub's form reader takes
  // it: digits only, no sign, no blanks.
  function unsigned(text, bits) {
    if (!/^[0-9]+$/.test(text)) return { error: 'invalid syntax' };
    const n = Number(text);
    if (n > 2 ** bits - 1) return { error: 'value out of range' };
    return { value: n };
  }

  // ---- The fields ----

  const hints = {
    networkName: 'Lowercase a–z and 0–9 only, 1 to 16 characters; no two networks share a name.',
    networkAddress: 'A private /24, its last byte 0: 10.x.x.0, 172.16.x.0 to 172.31.x.0, or 192.168.x.0.',
    peerAddress: 'The last byte of the peer’s address in the network, 1 to 255, each taken once.',
    peerName: 'Lowercase a–z, 0–9, “.” and “-”; no two peers share a name, in any network.',
    publicIP: 'Where others reach the peer: IPv4 (192.0.2.10) or IPv6 (2001:db8::1); blank for none.',
    port: 'The peer’s public port, 1 to 65535; 0 stands for 456.',
    newPassword: 'At least 8 bytes and at most 72 (a character outside ASCII takes 2 to 4).',
  };

  // Each check gives null when the hub takes the value, or what it would
  // answer (hub) with the reason in words (why).

  function networkName(text) {
    const name = trim(text);
    if (name === '') return failed('invalid network name', 'A name is needed.');
    const bad = [...name].find((c) => !/^[a-z0-9]$/.test(c));
    if (utf8Length(name) > 16) return failed('invalid network name', `${utf8Length(name)} bytes: at most 16.`);
    if (bad !== undefined) return failed('invalid network name', `${show(bad)} is not allowed: only a–z and 0–9.`);
    return null;
  }

  function networkAddress(text) {
    const read = address(text);
    if (read.error) return failed(read.error, `Not an address: ${read.error}.`);
    const b = read.bytes;
    if (b.length !== 4) return failed('invalid IP', b.length ? 'An IPv4 address is needed.' : 'An address is needed.');
    if (b[3] !== 0) return failed('invalid IP', `A /24 ends in .0: ${b.slice(0, 3).join('.')}.0.`);
    if (b[0] === 0) return failed('invalid IP', 'Its first byte may not be 0.');
    const isPrivate = b[0] === 10 || (b[0] === 172 && b[1] >= 16 && b[1] <= 31) || (b[0] === 192 && b[1] === 168);
    if (!isPrivate) return failed('non-private IP', 'Not a private range: 10.x, 172.16 to 172.31, or 192.168.');
    return null;
  }

  function peerName(text) {
    const bad = [...trim(text)].find((c) => !/^[a-z0-9.-]$/.test(c));
    if (bad !== undefined) return failed('invalid peer name', `${show(bad)} is not allowed: only a–z, 0–9, “.” and “-”.`);
    return null;
  }

  // The address byte of a new peer; the form itself asks for 1 to 255.
  function peerAddress(text) {
    const n = unsigned(text, 8);
    if (n.error) return failed(n.error, text === '' ? 'An address byte is needed.' : `${n.error === 'invalid syntax' ? 'Not a number' : 'Above 255'}: 1 to 255.`);
    // The hub would take 0; the form's own limits say 1 to 255.
    if (n.value < 1) return failed(null, '0 is the network’s own address: 1 to 255.');
    return null;
  }

  function publicIP(text) {
    const read = address(text);
    if (read.error) return failed(read.error, `Not an address: ${read.error}.`);
    return null;
  }

  function port(text) {
    const n = unsigned(text, 16);
    if (n.error) return failed(n.error, text === '' ? 'A port is needed.' : n.error === 'invalid syntax' ? 'Not a number: 1 to 65535.' : 'Above 65535.');
    return null;
  }

  function newPassword(text) {
    const n = utf8Length(text);
    if (n < 8) return failed('password is too short', `${n} bytes: at least 8.`);
    if (n > 72) return failed('password length exceeds 72 bytes', `${n} bytes: at most 72.`);
    return null;
  }

  // The text of an address's bytes, as the console shows it (IPv4 only).
  const dotted = (bytes) => bytes.join('.');

  return { trim, address, unsigned, dotted, hints, networkName, networkAddress, peerName, peerAddress, publicIP, port, newPassword };
})();
