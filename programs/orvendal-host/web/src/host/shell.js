// Services of the application shell itself, as opposed to the application's
// commands: the page's own window, the application version, the link opener.
import { insideHostApp, invoke } from './bridge.js';

export const hideOwnWindow = () => invoke('shell:window_hide');
export const destroyOwnWindow = () => invoke('shell:window_destroy');
export const appVersion = () => invoke('shell:app_version');

function openInNewWindow(url) {
  window.open(url, '_blank', 'noopener,noreferrer');
}

/** Opens a web address outside the page: the shell's opener, else a new browser window. */
export async function openUrl(url) {
  if (!insideHostApp) return openInNewWindow(url);
  try {
    await invoke('shell:open_url', { url });
  } catch (err) {
    console.warn('openUrl failed, falling back to window.open', err);
    openInNewWindow(url);
  }
}
