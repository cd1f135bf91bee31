import { t } from '../../i18n/index.js';

const STATUS_KEYS = {
  idle: 'host.status_idle',
  connecting: 'host.status_connecting',
  waiting: 'host.status_waiting',
  paired: 'host.status_connected',
  reconnecting: 'host.status_reconnecting',
  error: 'host.status_error',
};

/** The main page's status line. */
export function statusText(model) {
  if (model.paused.value) return t('host.status_paused');
  return t(STATUS_KEYS[model.session.status.value] ?? 'host.status_idle');
}
