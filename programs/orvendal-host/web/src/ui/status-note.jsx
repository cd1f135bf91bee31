import clsx from 'clsx';
import { failureText } from '../host/session-failure.js';
import { t } from '../i18n/index.js';

/**
 * What a page adds under the session's status line: the hint that the relay
 * reassigned the code while it lasts, and the failure's text while the status
 * is "error". It keeps one height whatever it holds (the style sheet gives
 * each page's), so the controls below stay where they are while a failing
 * session switches between its attempts and its failures; a longer text
 * scrolls inside. `boxed` sets the text in a red box, else in red; with
 * `hint` false the page shows the hint elsewhere.
 */
export function StatusNote({ session, boxed, hint: withHint = true }) {
  const hint = withHint && session.rejectedCodeHint.value;
  const message = session.status.value === 'error' ? session.statusMessage.value : null;
  return (
    <div class={clsx('status-note', hint && 'with-hint')}>
      {hint && <p class="text-xs amber">{t('host.code_reassigned_hint')}</p>}
      {message && (
        <p class={clsx(boxed ? 'error-box' : 'error-text', 'text-sm')} data-testid="status-message">
          <span class="note-scroll">{failureText(message)}</span>
        </p>
      )}
    </div>
  );
}
