// Why a session failed, as the application says it in the message of an
// "error" session event: a fixed name the page has words for, with a detail
// after a colon where one helps ("relay-no-answer:10", "relay-refused:ticket
// expired", "relay-closed"). Any other message is the application's own text
// and is shown as it stands.
import { t } from '../i18n/index.js';

const REASONS = {
  'relay-certificate-mismatch': () => t('host.relay_failed_certificate'),
  'relay-no-answer': (detail) => t('host.relay_failed_no_answer', { seconds: detail }),
  'relay-refused': (detail) => t('host.relay_failed_refused', { reason: detail }),
  'relay-closed': () => t('host.relay_failed_closed'),
};

/** The text to show for a session's failure message; null stays null. */
export function failureText(message) {
  if (typeof message !== 'string') return message ?? null;
  const colon = message.indexOf(':');
  const name = colon < 0 ? message : message.slice(0, colon);
  const reason = Object.hasOwn(REASONS, name) ? REASONS[name] : null;
  return reason ? reason(colon < 0 ? '' : message.slice(colon + 1)) : message;
}
