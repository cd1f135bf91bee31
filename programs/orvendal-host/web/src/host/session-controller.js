// The page's model of the remote session: it follows "session-event", holds
// the code and pairing password to show, and starts sessions by itself,
// retrying 30 s after a failed start.
import { signal } from '@preact/signals';
import { errorText, insideHostApp, invoke, subscribe } from './bridge.js';
import { defaultRotationPolicy, getRotationPolicy } from './commands.js';
import { generateAdHocPassword } from './password.js';

export const RETRY_DELAY_MS = 30_000;
export const REJECTED_HINT_MS = 30_000;

/**
 * Whether a page starts a session by itself when the status turns to
 * `status`. Only on "idle": a session that ended in an error is started
 * again by what runs it (the runner in the application, after a wait that
 * grows from 1 s to 15 s while the failures go on; or the daemon), and a
 * start from here would abort that runner and its wait with it, so a relay
 * that fails at once would be dialled, and the conductor asked, many times
 * a second. A start of the page's own that failed has the retry timer.
 */
export const startsOnStatus = (status) => status === 'idle';

const present = (v) => typeof v === 'string' && v !== '';
const yesNo = (v) => (v ? 'true' : 'false');

export class SessionController {
  status = signal('idle');
  statusMessage = signal(null);
  sessionCode = signal(null);
  adHocPassword = signal(generateAdHocPassword());
  starting = signal(false);
  rotation = signal(defaultRotationPolicy());
  rejectedCodeHint = signal(null);

  #retryTimer = null;
  #hintTimer = null;
  // Set while start_session is under way; an end of the old identity that
  // arrives then is noted.
  #startInFlight = false;
  #endedWhileStarting = false;
  #identityEnds = 0;
  #unlisten = null;
  #destroyed = false;
  #options;

  constructor({ buildArgs, canStart, diagLog, onPasswordRotated }) {
    this.#options = { buildArgs, canStart, diagLog, onPasswordRotated };
  }

  #diag(line) {
    this.#options.diagLog?.(line);
  }

  async init() {
    if (!insideHostApp || this.#destroyed) return;
    this.#unlisten = subscribe('session-event', (payload) => this.#onSessionEvent(payload ?? {}));
    await this.refreshRotation();
  }

  async refreshRotation() {
    if (!insideHostApp) return;
    try {
      this.rotation.value = await getRotationPolicy();
    } catch (err) {
      console.warn('get_rotation_policy failed; assuming defaults', err);
      this.rotation.value = defaultRotationPolicy();
    }
  }

  /**
   * How many times the application has said that it ended the session of a
   * machine identity that changed: a caller compares two readings to learn
   * whether that happened in between.
   */
  get identityEnds() {
    return this.#identityEnds;
  }

  /**
   * Takes the session as the application last reported it (a `SessionEvent`),
   * as if that event had just arrived: a page that opens while a session runs
   * shows that session, not a state of its own making.
   */
  adopt(ev) {
    if (this.#destroyed || !ev) return;
    this.#onSessionEvent(ev, 'current session');
  }

  #onSessionEvent(ev, source = 'session-event RECV') {
    const prev = this.status.value;
    this.#diag(
      `${source} status=${ev.status} prev=${prev} code=${yesNo(present(ev.code))} pw=${yesNo(present(ev.password))}`,
    );
    if (prev === 'error' && ev.status !== 'error' && this.#retryTimer !== null) {
      this.#cancelRetry();
      this.#diag('session-event: cleared autoRetryTimer (left error)');
    }
    // The application ends the session of its own process when the
    // machine's identity changes (a binding, an unbinding, a registration
    // under another user), says idle and marks it. Any other idle (an end
    // the page asked for, the daemon's whenever an agent links while it
    // holds no plan) ended nothing that a start of the page has to make up.
    if (ev.status === 'idle' && ev.identity_changed === true) {
      this.#identityEnds += 1;
      if (this.#startInFlight) this.#endedWhileStarting = true;
    }
    this.status.value = ev.status;
    this.statusMessage.value = ev.message ?? null;
    if (present(ev.code)) this.sessionCode.value = ev.code;
    if (ev.status === 'idle' && this.rotation.value.rotate_code_on_disconnect) this.sessionCode.value = null;
    if (present(ev.rejected_code)) {
      this.rejectedCodeHint.value = ev.rejected_code;
      clearTimeout(this.#hintTimer);
      this.#hintTimer = setTimeout(() => {
        this.#hintTimer = null;
        this.rejectedCodeHint.value = null;
      }, REJECTED_HINT_MS);
    }
    if (present(ev.password)) this.adHocPassword.value = ev.password;
  }

  #cancelRetry() {
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
  }

  get retryArmed() {
    return this.#retryTimer !== null;
  }

  async autoStartIfIdle() {
    if (!insideHostApp) return;
    const status = this.status.value;
    this.#diag(
      `autoStartIfIdle ENTRY status=${status} starting=${yesNo(this.starting.value)} retryArmed=${yesNo(this.retryArmed)}`,
    );
    const { buildArgs, canStart, onPasswordRotated } = this.#options;
    // A controller whose page has gone must never start a session again.
    if (this.#destroyed) return;
    if (canStart && !canStart()) return this.#diag('autoStartIfIdle BAIL canStart=false');
    if (status !== 'idle' && status !== 'error') return this.#diag(`autoStartIfIdle BAIL status=${status}`);
    if (this.starting.value) return this.#diag('autoStartIfIdle BAIL starting=true');
    if (this.retryArmed) return this.#diag('autoStartIfIdle BAIL autoRetryTimer armed (dedup)');

    this.starting.value = true;
    try {
      if (this.rotation.value.rotate_password_on_disconnect || this.adHocPassword.value === '') {
        this.adHocPassword.value = generateAdHocPassword();
        if (onPasswordRotated) {
          try {
            await onPasswordRotated(this.adHocPassword.value);
          } catch (err) {
            console.warn('onPasswordRotated failed', err);
          }
        }
      }
      if (this.#destroyed) return;
      const args = await buildArgs();
      if (this.#destroyed) return;
      this.#endedWhileStarting = false;
      this.#startInFlight = true;
      try {
        await invoke('start_session', { args });
      } finally {
        this.#startInFlight = false;
      }
      if (!this.#destroyed) this.refreshRotation();
    } catch (err) {
      // A start still under way when the page went arms nothing.
      if (!this.#destroyed) this.#startFailed(err);
    } finally {
      this.starting.value = false;
    }
    // An end of the old identity's session that came while this start was
    // under way, and that no report of the new session has followed, may
    // have ended the session this start made, and the guard above kept it
    // from being started again.
    if (this.#endedWhileStarting && !this.#destroyed && this.status.value === 'idle') {
      this.#endedWhileStarting = false;
      this.#diag('autoStartIfIdle: session ended while starting; starting again');
      queueMicrotask(() => this.autoStartIfIdle());
    }
  }

  /**
   * Runs a start that the page makes itself (a renewal: the running session
   * ended, then one started with new arguments) as an automatic start runs:
   * `starting` set throughout, and a failure taken as a failed start, status
   * "error" with its text and a retry after the retry delay, so that a
   * renewal while the conductor is down gets back to a live session by
   * itself once the conductor answers. `failureNote` heads the console line.
   */
  async startWith(run, failureNote) {
    if (this.#destroyed) return;
    // This start stands in for a retry that was due.
    this.#cancelRetry();
    this.starting.value = true;
    try {
      await run();
    } catch (err) {
      if (!this.#destroyed) this.#startFailed(err, failureNote);
    } finally {
      this.starting.value = false;
    }
  }

  #startFailed(err, failureNote = 'autoStartIfIdle failed') {
    const text = errorText(err);
    console.warn(failureNote, err);
    this.statusMessage.value = text;
    this.status.value = 'error';
    this.#cancelRetry();
    this.#diag(`autoStartIfIdle: scheduling auto-retry in ${RETRY_DELAY_MS / 1000}s (err=${text.slice(0, 120)})`);
    this.#retryTimer = setTimeout(() => {
      this.#retryTimer = null;
      this.#diag('autoStartIfIdle: auto-retry timer fired');
      this.autoStartIfIdle();
    }, RETRY_DELAY_MS);
  }

  destroy() {
    this.#destroyed = true;
    this.#cancelRetry();
    clearTimeout(this.#hintTimer);
    this.#hintTimer = null;
    this.#unlisten?.();
    this.#unlisten = null;
  }
}
