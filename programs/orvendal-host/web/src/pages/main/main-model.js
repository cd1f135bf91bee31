// State and actions of the main page; the views only draw it.
import { computed, effect, signal } from '@preact/signals';
import { errorText, insideHostApp, invoke } from '../../host/bridge.js';
import { getDeviceState, notProvisionedDeviceState, onHostModeChanged } from '../../host/commands.js';
import { generateAdHocPassword } from '../../host/password.js';
import { SessionController, startsOnStatus } from '../../host/session-controller.js';
import { servedCode } from '../../host/served-code.js';
import { openUrl } from '../../host/shell.js';
import { legal, TERMS_STORAGE_KEY } from '../../host/site.js';
import { chooseDeviceRecord, codeWithoutHyphens, displayCode, groupedId } from '../../lib/format.js';
import { Backoff } from '../../lib/backoff.js';
import { copyMark } from '../../lib/clipboard.js';
import { makePreviewCommands } from './preview.js';

const PERMISSION_POLL_MS = 2_000;
const ACCOUNT_REFRESH_MS = 15_000;
// The page registers the machine again while the account's device list
// comes back empty, and while the machine's organisation has no name: the
// conductor may answer without what was missing, and each registration may
// cost it a call and the machine a new credential. So from one refresh to
// the next at first, then ever more seldom, at most an hour apart.
const REGISTER_AGAIN_MAX_WAIT_MS = 3_600_000;
const registerAgain = () => new Backoff(ACCOUNT_REFRESH_MS, REGISTER_AGAIN_MAX_WAIT_MS);
// Whom and which device a registration is for.
const registrationAim = (email, deviceId) => JSON.stringify([email ?? null, deviceId ?? null]);
const ONLINE = new Set(['waiting', 'paired', 'reconnecting']);

function readTermsAccepted() {
  try {
    return localStorage.getItem(TERMS_STORAGE_KEY) === legal.termsVersion;
  } catch {
    return false;
  }
}

export class MainPageModel {
  accountLoaded = signal(false);
  signedIn = signal(false);
  email = signal(null);
  deviceName = signal(null);
  publicId = signal('');
  formMode = signal('login');
  emailField = signal('');
  passwordField = signal('');
  submitting = signal(false);
  formError = signal(null);
  formNotice = signal(null);
  mounted = signal(false);
  termsAccepted = signal(readTermsAccepted());
  signInOpen = signal(false);
  permissions = signal({ screen_recording: true, accessibility: true });
  paused = signal(false);
  passwordShown = signal(false);
  #copyMark = copyMark();
  copied = this.#copyMark.copied;

  gatePassed = computed(() => this.signedIn.value || this.termsAccepted.value);
  permissionsGranted = computed(() => this.permissions.value.screen_recording && this.permissions.value.accessibility);
  online = computed(() => !this.paused.value && ONLINE.has(this.session.status.value));
  /** The signed-in view's ID: the public ID, or the code the session serves under in its place. */
  reachableId = computed(() => {
    const s = this.session;
    const served = servedCode(s.status.value, s.sessionCode.value, this.publicId.value);
    if (served) return { text: displayCode(served), copy: codeWithoutHyphens(served) };
    return { text: groupedId(this.publicId.value), copy: this.publicId.value };
  });

  #preview = insideHostApp ? null : makePreviewCommands();
  // An empty device list may be so for good (a machine removed from the
  // account), and the page cannot tell: a registration at once, and later
  // ones only ever more seldom.
  #unlisted = registerAgain();
  #backfill = registerAgain();
  #disposers = [];
  #gone = false;

  constructor({ navigate }) {
    this.navigate = navigate;
    this.session = new SessionController({
      buildArgs: () => this.#buildArgs(),
      canStart: () =>
        this.mounted.value && !this.paused.value && this.permissionsGranted.value && this.gatePassed.value,
      diagLog: (line) => this.log(line),
    });
  }

  /** Calls a command inside the app; answers from the preview in a browser. */
  async callCommand(cmd, args = {}) {
    if (this.#preview) return this.#preview(cmd, args);
    return invoke(cmd, args);
  }

  log(line) {
    if (insideHostApp) invoke('diag_log', { msg: line }).catch(() => {});
  }

  async mount() {
    this.log('/v2 mount begin');
    this.#disposers.push(
      effect(() => {
        const status = this.session.status.value;
        this.log(`/v2 session status=${status}`);
        if (startsOnStatus(status)) {
          this.log(`/v2 status=${status}: calling autoStartIfIdle`);
          // Once the step that set the status has run to its end.
          queueMicrotask(() => this.session.autoStartIfIdle());
        }
      }),
    );
    if (insideHostApp) {
      try {
        const ds = await getDeviceState();
        this.log(`/v2 mount-check: ds.configured=${!!ds.configured} provisioned=${!!ds.provisioned}`);
        if (ds.configured) {
          this.log('/v2 → /v2/configured (on-mount ds.configured=true)');
          this.navigate('/v2/configured');
          return;
        }
      } catch (err) {
        console.warn('device_state failed', err);
      }
      if (this.#gone) return;
      this.#disposers.push(
        onHostModeChanged((mode) => {
          this.log(`host-mode-changed event received mode=${mode}`);
          if (mode === 'configured') {
            this.log('/v2 → /v2/configured (host-mode-changed event)');
            this.navigate('/v2/configured');
          }
        }),
      );
    }
    this.mounted.value = true;
    this.log('calling session.init()');
    await this.session.init();
    this.log('session.init() done');
    if (this.#gone) return;
    this.pollPermissions();
    this.#every(PERMISSION_POLL_MS, () => this.pollPermissions());
    await this.refreshAccount();
    if (this.#gone) return;
    this.#every(ACCOUNT_REFRESH_MS, () => this.refreshAccount());
    this.session.autoStartIfIdle();
  }

  unmount() {
    this.#gone = true;
    this.mounted.value = false;
    for (const dispose of this.#disposers.splice(0)) dispose();
    this.#unlisted.reset();
    this.#backfill.reset();
    this.session.destroy();
  }

  #every(ms, fn) {
    const id = setInterval(fn, ms);
    this.#disposers.push(() => clearInterval(id));
  }

  async #deviceStateOr(warning) {
    try {
      return await getDeviceState();
    } catch (err) {
      console.warn(warning, err);
      return notProvisionedDeviceState();
    }
  }

  async #buildArgs() {
    const ds = await this.#deviceStateOr('getDeviceState failed; falling back to anonymous');
    const password = this.session.adHocPassword.value;
    if (ds.provisioned) return { mode: 'ticket', password };
    const code = this.session.sessionCode.value;
    if (!this.session.rotation.value.rotate_code_on_disconnect && code) {
      return { mode: 'anonymous', password, desired_code: codeWithoutHyphens(code) };
    }
    return { mode: 'anonymous', password };
  }

  async pollPermissions() {
    try {
      const result = await this.callCommand('check_permissions');
      if (result) this.permissions.value = result;
    } catch (err) {
      console.warn('check_permissions failed', err);
    }
  }

  async refreshAccount() {
    let auth;
    try {
      auth = await this.callCommand('auth_state');
    } catch {
      this.accountLoaded.value = true;
      return;
    }
    this.signedIn.value = !!auth?.logged_in;
    this.email.value = auth?.email ?? null;
    this.accountLoaded.value = true;
    if (!this.signedIn.value) {
      this.#unlisted.aim(null);
      this.deviceName.value = null;
      this.publicId.value = '';
      return;
    }
    try {
      // Read before the list, so that another device is seen in time for
      // the registration it may call for; a failed read is no sign of
      // another device.
      const deviceBefore = await getDeviceState().then((ds) => ds.device_id, () => undefined);
      if (deviceBefore !== undefined) this.#unlisted.aim(registrationAim(auth.email, deviceBefore));
      let devices = (await this.callCommand('list_my_devices')) ?? [];
      let registered = false;
      if (devices.length === 0 && this.#unlisted.due) {
        this.#unlisted.made();
        registered = true;
        try {
          await this.callCommand('register_machine');
          devices = (await this.callCommand('list_my_devices')) ?? [];
        } catch (err) {
          console.warn('register_machine failed', err);
        }
      }
      if (devices.length > 0) this.#unlisted.reset();
      const deviceId = (await getDeviceState()).device_id;
      // The device a registration gave the machine is what the next ones
      // are for, not another one to register at once: a conductor that
      // hands out a new device each time still gets them ever more seldom.
      if (registered) this.#unlisted.follow(registrationAim(auth.email, deviceId));
      const own = chooseDeviceRecord(devices, deviceId);
      if (!own) return;
      this.deviceName.value = own.display_name ?? null;
      this.publicId.value = own.public_id ?? '';
      const ds = await getDeviceState();
      this.#backfill.aim(ds.device_id);
      if (!ds.provisioned || ds.organization_name) {
        this.#backfill.reset();
      } else if (this.#backfill.due) {
        console.warn('[v66 backfill] organization_name missing in state.json; calling register_machine to fetch');
        this.#backfill.made();
        await this.callCommand('register_machine').catch((err) => console.warn('[v66 backfill] failed', err));
        // Likewise the device this registration gave the machine is what
        // the next asks are for, not another one to ask for at once.
        this.#backfill.follow(await getDeviceState().then((state) => state.device_id, () => ds.device_id));
      }
    } catch (err) {
      console.warn('list_my_devices failed', err);
    }
  }

  async submitSignIn() {
    this.submitting.value = true;
    this.formError.value = null;
    this.formNotice.value = null;
    const credentials = { email: this.emailField.value, password: this.passwordField.value };
    try {
      if (this.formMode.value === 'login') {
        const identityEnds = this.session.identityEnds;
        await this.callCommand('login', credentials);
        // The application registers the machine as it signs the user in,
        // at the user's own ask: an empty list after it has the machine
        // registered again at once, whatever the page waited before.
        this.#unlisted.reset();
        await this.refreshAccount();
        const status = this.session.status.value;
        // A login that registers the machine gives it a new identity: the
        // application then ends the session of its own process and says so
        // in a marked idle, and that idle has started the ticket session,
        // which is neither to be ended nor, when it failed at once, started
        // again here (its runner retries it). What runs elsewhere (the
        // daemon's session, whose idles say nothing of the login) is ended
        // and started anew as before: anew once its end is heard, the idle
        // that the application or the daemon says, whenever that comes (the
        // daemon keeps a session a viewer has paired with to its end). A
        // start here as well could follow that one's and start it twice.
        if (this.session.identityEnds === identityEnds) {
          if (status !== 'idle' && status !== 'error') {
            await this.callCommand('end_session').catch((err) => console.warn('post-login end_session failed', err));
          } else {
            this.session.autoStartIfIdle();
          }
        }
      } else {
        await this.callCommand('signup', credentials);
        this.formNotice.value = 'host.verify_email_info';
        this.formMode.value = 'login';
      }
      this.passwordField.value = '';
    } catch (err) {
      this.formError.value = errorText(err);
    } finally {
      this.submitting.value = false;
    }
  }

  async signOut() {
    await this.callCommand('logout').catch(() => {});
    await this.refreshAccount();
  }

  async rotatePassword() {
    const session = this.session;
    session.adHocPassword.value = generateAdHocPassword();
    if (!insideHostApp) return;
    const code = session.sessionCode.value ? codeWithoutHyphens(session.sessionCode.value) : null;
    // The running session is ended first, so a start that fails leaves
    // nothing running: the controller says why and tries again.
    await session.startWith(async () => {
      await this.callCommand('end_session');
      const ds = await this.#deviceStateOr('getDeviceState failed during rotate; falling back to anonymous');
      const password = session.adHocPassword.value;
      const args = ds.provisioned ? { mode: 'ticket', password } : { mode: 'anonymous', password, desired_code: code };
      await this.callCommand('start_session', { args });
    }, 'rotate failed');
  }

  async togglePause() {
    if (!insideHostApp) {
      this.paused.value = !this.paused.value;
      return;
    }
    if (this.paused.value) {
      this.paused.value = false;
      await this.session.autoStartIfIdle();
    } else {
      this.paused.value = true;
      await this.callCommand('end_session').catch((err) => console.warn('end_session failed', err));
    }
  }

  copy = (text, tag) => this.#copyMark.copy(text, tag);

  acceptTerms() {
    try {
      localStorage.setItem(TERMS_STORAGE_KEY, legal.termsVersion);
    } catch (err) {
      console.warn('could not store the accepted terms', err);
    }
    this.termsAccepted.value = true;
    this.session.autoStartIfIdle();
  }

  openTerms = () => openUrl(legal.termsUrl);
  openPrivacy = () => openUrl(legal.privacyUrl);
  openPermissionPane = (pane) => this.callCommand('open_permission_pane', { pane }).catch(() => {});
}
