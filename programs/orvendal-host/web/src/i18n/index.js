import { signal } from '@preact/signals';

export const SUPPORTED_LANGUAGES = [
  { code: 'en', labelKey: 'lang.english' },
  { code: 'cs', labelKey: 'lang.czech' },
];
export const FALLBACK_LANGUAGE = 'en';
export const LOCALE_STORAGE_KEY = 'orvendal.host.locale';

// Each dictionary is its own chunk, fetched only when its language is needed.
const loaders = {
  en: () => import('./en.js'),
  cs: () => import('./cs.js'),
};

const isSupported = (code) => SUPPORTED_LANGUAGES.some((l) => l.code === code);

/** Picks the page's language from the stored choice and the web view's own. */
export function chooseLanguage(stored, preferred) {
  if (typeof stored === 'string' && stored !== '' && isSupported(stored)) return stored;
  const fromView = (preferred || 'en').slice(0, 2).toLowerCase();
  return isSupported(fromView) ? fromView : FALLBACK_LANGUAGE;
}

function readStoredLanguage() {
  try {
    return localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null;
  }
}

const state = { current: FALLBACK_LANGUAGE, dictionaries: {} };

/** Set once the texts of the chosen language are loaded. */
export const textsReady = signal(false);

/**
 * Chooses the language for this page document and loads its dictionaries
 * (the chosen one and the fallback). Yields the chosen code.
 */
export async function setupLanguage({
  stored = readStoredLanguage(),
  preferred = typeof navigator === 'undefined' ? undefined : navigator.language,
  load = (code) => loaders[code]().then((m) => m.default),
} = {}) {
  const code = chooseLanguage(stored, preferred);
  if (typeof document !== 'undefined') document.documentElement.lang = code;
  const codes = code === FALLBACK_LANGUAGE ? [code] : [code, FALLBACK_LANGUAGE];
  const loaded = await Promise.all(codes.map(load));
  state.current = code;
  state.dictionaries = Object.fromEntries(codes.map((c, i) => [c, loaded[i]]));
  textsReady.value = true;
  return code;
}

export const currentLanguage = () => state.current;

function find(code, key) {
  const dict = state.dictionaries[code];
  if (!dict) return undefined;
  const dot = key.indexOf('.');
  if (dot < 0) return undefined;
  const text = dict[key.slice(0, dot)]?.[key.slice(dot + 1)];
  return typeof text === 'string' ? text : undefined;
}

// A pattern is text with {name} placeholders; a brace that opens no such
// placeholder, or a placeholder without a value, makes the pattern invalid.
const PLACEHOLDER = /\{([A-Za-z_][A-Za-z0-9_]*)\}/g;

function format(key, text, values) {
  const rest = text.replace(PLACEHOLDER, '');
  const missing = [...text.matchAll(PLACEHOLDER)].some((m) => !(m[1] in values));
  if (rest.includes('{') || rest.includes('}') || missing) {
    console.warn(`text "${key}" is not a valid message pattern; shown unformatted`);
    return text;
  }
  return text.replace(PLACEHOLDER, (_, name) => String(values[name]));
}

/** The text of `key` ("section.key") in the page's language. */
export function t(key, values) {
  const text = find(state.current, key) ?? find(FALLBACK_LANGUAGE, key);
  if (text === undefined) {
    const searched = [...new Set([state.current, FALLBACK_LANGUAGE])].join(', ');
    console.warn(`no text for "${key}" in ${searched}`);
    return key;
  }
  return values ? format(key, text, values) : text;
}
