export const PASSWORD_ALPHABET = 'abcdefghjkmnpqrstuvwxyz23456789';
export const PASSWORD_LENGTH = 8;

// 248 is the largest multiple of 31 below 256; bytes from it up are drawn
// again, so every character of the alphabet is equally likely (a plain
// modulo would favour the first eight).
const BYTE_LIMIT = 256 - (256 % PASSWORD_ALPHABET.length);

/** A new pairing password from the web view's cryptographic random source. */
export function generateAdHocPassword() {
  let out = '';
  while (out.length < PASSWORD_LENGTH) {
    for (const b of crypto.getRandomValues(new Uint8Array(PASSWORD_LENGTH))) {
      if (b < BYTE_LIMIT && out.length < PASSWORD_LENGTH) out += PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.length];
    }
  }
  return out;
}
