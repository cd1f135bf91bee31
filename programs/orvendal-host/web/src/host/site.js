// The product's web site, which holds the terms and privacy pages; the build
// can point it elsewhere.
/* global __SITE_URL__ */
const SITE_URL = typeof __SITE_URL__ === 'string' ? __SITE_URL__ : 'https://orvendal.com';

export const legal = {
  termsUrl: `${SITE_URL}/legal/terms`,
  privacyUrl: `${SITE_URL}/legal/privacy`,
  termsVersion: '2026-06-26',
};
export const TERMS_STORAGE_KEY = 'ol-host-terms-accepted-version';

// The conductor that the configured page talks to in the browser preview.
export const PREVIEW_CONDUCTOR_URL = 'http://localhost:8080';
