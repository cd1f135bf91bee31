// Display forms shared by the pages.

export const CODE_PLACEHOLDER = '— — — — — — — — —';

export const codeWithoutHyphens = (code) => (code ?? '').replaceAll('-', '');

/** Nine characters become three groups of three; anything else stays as it is. */
export function groupedId(id) {
  if (!id) return CODE_PLACEHOLDER;
  return id.length === 9 ? `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}` : id;
}

/** A session code ("123-456-789") in the form the main page shows. */
export const displayCode = (code) => (code ? groupedId(codeWithoutHyphens(code)) : CODE_PLACEHOLDER);

export function maskedPassword(password, shown) {
  if (shown) return password;
  return '•'.repeat(password ? [...password].length : 8);
}

/** Minutes, then seconds as two digits: 3725 s is "62:05". */
export function durationText(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** The platform name that the bind sends, from the user-agent string. */
export function detectPlatform(userAgent) {
  const ua = userAgent ?? '';
  if (ua.includes('Mac')) return 'macos';
  if (ua.includes('Windows')) return 'windows';
  if (ua.includes('Linux')) return 'linux';
  return 'unknown';
}

/**
 * An image address from outside the page, or null when the page must not load
 * it: only https addresses and inline data images are shown.
 */
export function safeImageUrl(address) {
  if (typeof address !== 'string' || address === '') return null;
  if (/^data:image\//i.test(address)) return address;
  try {
    return new URL(address).protocol === 'https:' ? address : null;
  } catch {
    return null;
  }
}

/**
 * This Mac's record among the user's devices: the one whose id the device
 * state names, else the one seen last (no `last_seen_at` counts as oldest; the
 * first wins a tie).
 */
export function chooseDeviceRecord(devices, deviceId) {
  if (!Array.isArray(devices) || devices.length === 0) return null;
  if (deviceId) {
    const own = devices.find((d) => d.id === deviceId);
    if (own) return own;
  }
  const seen = (d) => {
    const ms = d.last_seen_at ? Date.parse(d.last_seen_at) : NaN;
    return Number.isNaN(ms) ? -Infinity : ms;
  };
  return devices.reduce((best, d) => (seen(d) > seen(best) ? d : best));
}

/** The first of the values that is a text (an empty text counts), else `fallback`. */
export function firstText(values, fallback = '') {
  const found = values.find((v) => typeof v === 'string');
  return found === undefined ? fallback : found;
}
