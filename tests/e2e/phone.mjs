// The phone's side of pairing with the desktop program, written from the
// public Noise framework on @noble's curves, ciphers and hashes: the
// initiator of Noise_XX_25519_ChaChaPoly_BLAKE2s, the phone's and the
// computer's introductions, and the sealed parts messages travel in.
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { blake2s } from '@noble/hashes/blake2.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';

export const SIGNATURE_LABEL = 'kuv-pair noise key v1\n';
export const REGISTRATION_LABEL = 'kuv-relay-register v1\n';
const PROTOCOL = 'Noise_XX_25519_ChaChaPoly_BLAKE2s';
const PROLOGUE = 'kuv-pair v1';
export const REKEY_INTERVAL = 10000;
export const PART_DATA = 65518;

const enc = new TextEncoder();
const dec = new TextDecoder('utf-8', { fatal: true });

export const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
export function unb64(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) throw new Error('not URL-safe Base64');
  const bytes = new Uint8Array(Buffer.from(text, 'base64url'));
  if (b64(bytes) !== text) throw new Error('stray bits');
  return bytes;
}
export const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

function nonceBytes(n) {
  const out = new Uint8Array(12);
  new DataView(out.buffer).setBigUint64(4, BigInt(n), true);
  return out;
}

export class Cipher {
  constructor(key) {
    this.key = key;
    this.n = 0n;
  }
  encrypt(ad, plain) {
    if (!this.key) return plain;
    const out = chacha20poly1305(this.key, nonceBytes(this.n), ad).encrypt(plain);
    this.n += 1n;
    return out;
  }
  decrypt(ad, sealed) {
    if (!this.key) return sealed;
    const out = chacha20poly1305(this.key, nonceBytes(this.n), ad).decrypt(sealed);
    this.n += 1n;
    return out;
  }
  rekey() {
    const max = nonceBytes((1n << 64n) - 1n);
    this.key = chacha20poly1305(this.key, max).encrypt(new Uint8Array(32)).slice(0, 32);
  }
}

function hkdf2(ck, ikm) {
  const temp = hmac(blake2s, ck, ikm);
  const one = hmac(blake2s, temp, Uint8Array.of(1));
  const two = hmac(blake2s, temp, concat(one, Uint8Array.of(2)));
  return [one, two];
}

// The initiator: opening, reading the reply, the third message, split.
export class Initiator {
  constructor(staticSecret, ephemeralSecret = x25519.utils.randomSecretKey()) {
    this.s = staticSecret;
    this.sPub = x25519.getPublicKey(staticSecret);
    this.e = ephemeralSecret;
    this.ePub = x25519.getPublicKey(this.e);
    this.h = blake2s(enc.encode(PROTOCOL));
    this.ck = this.h;
    this.c = new Cipher(null);
    this.mixHash(enc.encode(PROLOGUE));
  }
  mixHash(data) {
    this.h = blake2s(concat(this.h, data));
  }
  mixKey(ikm) {
    const [ck, k] = hkdf2(this.ck, ikm);
    this.ck = ck;
    this.c = new Cipher(k);
  }
  encryptAndHash(plain) {
    const out = this.c.encrypt(this.h, plain);
    this.mixHash(out);
    return out;
  }
  decryptAndHash(sealed) {
    const out = this.c.decrypt(this.h, sealed);
    this.mixHash(sealed);
    return out;
  }
  // Message 1 (e), empty payload unless given.
  first(payload = new Uint8Array(0)) {
    this.mixHash(this.ePub);
    return concat(this.ePub, this.encryptAndHash(payload));
  }
  // Message 2 (e, ee, s, es) → its payload and the computer's static key.
  second(message) {
    this.re = message.slice(0, 32);
    this.mixHash(this.re);
    this.mixKey(x25519.getSharedSecret(this.e, this.re));
    this.rs = this.decryptAndHash(message.slice(32, 80));
    this.mixKey(x25519.getSharedSecret(this.e, this.rs));
    return this.decryptAndHash(message.slice(80));
  }
  // Message 3 (s, se).
  third(payload) {
    const s = this.encryptAndHash(this.sPub);
    this.mixKey(x25519.getSharedSecret(this.s, this.re));
    return concat(s, this.encryptAndHash(payload));
  }
  split() {
    const [k1, k2] = hkdf2(this.ck, new Uint8Array(0));
    return { send: new Cipher(k1), receive: new Cipher(k2) };
  }
}

// A phone: its identity key and its Noise static key.
export function makePhone(seed = ed25519.utils.randomSecretKey(), staticSecret = x25519.utils.randomSecretKey()) {
  return { seed, identity: ed25519.getPublicKey(seed), staticSecret, staticPublic: x25519.getPublicKey(staticSecret) };
}

export function phoneIntro(phone, { name = 'Test phone', platform = 'ios', token = null } = {}) {
  const sig = ed25519.sign(concat(enc.encode(SIGNATURE_LABEL), phone.staticPublic), phone.seed);
  const intro = { v: 1, identity: b64(phone.identity), sig: b64(sig), platform, name };
  if (token) intro.token = token;
  return intro;
}

// Checks the computer's introduction against the static key its reply
// carried; returns it.
export function checkComputer(payload, staticKey) {
  const intro = JSON.parse(dec.decode(payload));
  const keys = Object.keys(intro).join(',');
  if (keys !== 'v,identity,sig,name') throw new Error(`introduction members ${keys}`);
  if (intro.v !== 1) throw new Error(`introduction version ${intro.v}`);
  const ok = ed25519.verify(unb64(intro.sig), concat(enc.encode(SIGNATURE_LABEL), staticKey), unb64(intro.identity), {
    zip215: false,
  });
  if (!ok) throw new Error('the computer did not sign its static key');
  return intro;
}

export const registrationId = (identity) => b64(sha256(identity));

// Both directions of a session after the handshake, counted and rekeyed.
export class Session {
  constructor({ send, receive }) {
    this.send = send;
    this.receive = receive;
    this.sent = 0;
    this.opened = 0;
    this.buffer = [];
  }
  sealPart(plain) {
    const out = this.send.encrypt(new Uint8Array(0), plain);
    if (++this.sent % REKEY_INTERVAL === 0) this.send.rekey();
    return out;
  }
  seal(message) {
    const bytes = typeof message === 'string' ? enc.encode(message) : message;
    const parts = [];
    let at = 0;
    do {
      const n = Math.min(PART_DATA, bytes.length - at);
      const more = at + n < bytes.length;
      parts.push(this.sealPart(concat(Uint8Array.of(more ? 1 : 0), bytes.subarray(at, at + n))));
      at += n;
    } while (at < bytes.length);
    return parts;
  }
  // A whole message (bytes), or null while parts are missing.
  open(part) {
    const plain = this.receive.decrypt(new Uint8Array(0), part);
    if (++this.opened % REKEY_INTERVAL === 0) this.receive.rekey();
    if (plain.length === 0 || plain[0] > 1) throw new Error(`a part with flag ${plain[0]}`);
    this.buffer.push(plain.subarray(1));
    if (plain[0] === 1) return null;
    const whole = concat(...this.buffer);
    this.buffer = [];
    return whole;
  }
}
