// State and actions of the configured page. It follows the session the
// application runs: the daemon's when the daemon link is up, else the one in
// the application's own process, which this page starts (under the device's
// identity) when none runs, as the main page does for its own.
import { computed, effect, signal } from '@preact/signals';
import { insideHostApp, invoke, subscribe } from '../../host/bridge.js';
import { getDeviceState, pushAdHocPassword, requestHelp } from '../../host/commands.js';
import { generateAdHocPassword } from '../../host/password.js';
import { servedCode } from '../../host/served-code.js';
import { SessionController, startsOnStatus } from '../../host/session-controller.js';
import { appVersion } from '../../host/shell.js';
import { t } from '../../i18n/index.js';
import { copyMark } from '../../lib/clipboard.js';
import { codeWithoutHyphens, displayCode, firstText, safeImageUrl } from '../../lib/format.js';
import * as conductor from './preview-conductor.js';

const ROTATE_EVERY_MS = 300_000;
const HELP_SENT_MS = 8_000;
const errorMessage = (err) => (err instanceof Error ? err.message : String(err));
const LIVE = new Set(['connecting', 'waiting', 'paired', 'reconnecting']);
const digits = (text) => (text ?? '').replace(/\D/g, '');

export class ConfiguredPageModel {
  device = signal(null);
  org = signal(null);
  deviceRecord = signal(null);
  deployment = signal(null);
  loading = signal(true);
  error = signal(null);
  passwordShown = signal(false);
  #copyMark = copyMark();
  copied = this.#copyMark.copied;
  rotating = signal(false);
  helpSent = signal(false);
  requesting = signal(false);
  helpError = signal(null);
  version = signal('');
  // Whether a daemon serves sessions, as the application last said.
  daemonLinked = signal(false);

  orgName = computed(() => firstText([this.device.value?.organization_name, this.org.value?.name]));
  displayName = computed(() => firstText([this.device.value?.display_name, this.deviceRecord.value?.display_name]));
  publicId = computed(() => firstText([this.device.value?.public_id, this.deviceRecord.value?.public_id]));
  publicIdRaw = computed(() => firstText([this.device.value?.public_id_raw, this.deviceRecord.value?.public_id_raw]));
  deploymentName = computed(() =>
    firstText([this.device.value?.deployment_config_name, this.deployment.value?.name]),
  );
  /** The ID shown and copied: the public ID, or the code the session serves under in its place. */
  reachableId = computed(() => {
    const s = this.session;
    const served = servedCode(s.status.value, s.sessionCode.value, this.publicIdRaw.value || this.publicId.value);
    if (served) return { text: displayCode(served), copy: codeWithoutHyphens(served) };
    return { text: this.publicId.value || '— — — — — — —', copy: this.publicIdRaw.value };
  });
  logoUrl = computed(() => {
    const ds = this.device.value;
    const address = firstText(
      [ds?.deployment_logo_url, ds?.organization_logo_url, this.deployment.value?.logo_url, this.org.value?.logo_url],
      null,
    );
    return safeImageUrl(address);
  });

  #disposers = [];
  #token = null;

  constructor() {
    this.session = new SessionController({
      diagLog: (line) => this.log(line),
      // Only the session in this process is the page's to start; a daemon
      // runs its own.
      canStart: () => !this.daemonLinked.value && this.device.value?.provisioned === true && !this.error.value,
      buildArgs: async () => ({ mode: 'ticket', password: this.session.adHocPassword.value }),
      onPasswordRotated: (pw) =>
        pushAdHocPassword(pw).catch((err) => console.warn('pushAdHocPassword (rotate-on-disconnect) failed', err)),
    });
  }

  log(line) {
    if (insideHostApp) invoke('diag_log', { msg: `/v2/configured ${line}` }).catch(() => {});
  }

  async mount() {
    if (insideHostApp) {
      this.log('mount');
      appVersion()
        .then((v) => (this.version.value = typeof v === 'string' ? v : ''))
        .catch(() => {});
      // Before the load, which hands the password shown to the conductor:
      // the session that runs now, not a state of this page's own making.
      await this.session.init();
      this.#disposers.push(subscribe('service-status', (s) => this.#onServiceStatus(s ?? {})));
      await this.#takeCurrentSession();
    }
    await this.load();
    if (this.#gone) return;
    const timer = setInterval(() => {
      // A rotation restarts a session in this process; it waits until no
      // viewer is connected.
      if (this.session.rotation.value.rotate_password_on_disconnect && this.session.status.value !== 'paired')
        this.rotatePassword();
    }, ROTATE_EVERY_MS);
    this.#disposers.push(() => clearInterval(timer));
    if (!insideHostApp) return;
    this.#disposers.push(
      effect(() => {
        if (startsOnStatus(this.session.status.value)) queueMicrotask(() => this.session.autoStartIfIdle());
      }),
    );
    // A code is no identity: the application itself ends a session of this
    // process, however it fares, once the machine's credential changes (a
    // binding, an unbinding, a registration), and says idle, which the
    // effect above starts anew from. What is left to the page is a session
    // that serves another code than the ID shown, which no viewer sent to
    // that ID would find.
    const code = digits(this.session.sessionCode.value);
    if (this.#ownRoad() && LIVE.has(this.session.status.value) && code && code !== digits(this.publicIdRaw.value)) {
      await this.#restartWith(this.session.adHocPassword.value);
    }
  }

  unmount() {
    this.#gone = true;
    for (const dispose of this.#disposers.splice(0)) dispose();
    this.session.destroy();
  }

  #gone = false;

  #ownRoad() {
    return !this.daemonLinked.value && this.device.value?.provisioned === true;
  }

  async #takeCurrentSession() {
    try {
      const now = await invoke('current_session');
      this.daemonLinked.value = now?.service_connected === true;
      this.session.adopt(now?.session);
    } catch (err) {
      console.warn('current_session failed', err);
    }
  }

  #onServiceStatus(s) {
    const status = this.session.status;
    const wasLinked = this.daemonLinked.value;
    this.daemonLinked.value = !!s.connected;
    // "Not linked" says nothing of a session in this process: only the
    // daemon's session goes out of sight when its link goes.
    if (!s.connected) {
      if (wasLinked) status.value = 'idle';
    } else if (s.paired_with_viewer) status.value = 'paired';
    else if (s.connected_to_relay && status.value === 'idle') status.value = 'waiting';
  }

  // The session in this process takes a new password only by starting anew
  // with it; the page shows and hands on the password once that start went
  // through.
  async #restartWith(password) {
    const s = this.session;
    s.starting.value = true;
    let started = false;
    try {
      await invoke('end_session');
      s.adHocPassword.value = password;
      await invoke('start_session', { args: { mode: 'ticket', password } });
      started = true;
      await pushAdHocPassword(password).catch((err) => console.warn('device_post_ad_hoc_password failed', err));
    } catch (err) {
      console.warn('rotate failed', err);
    } finally {
      s.starting.value = false;
    }
    // Nothing runs after a failed restart: the usual start, with its retry,
    // takes over.
    if (!started && !this.#gone) s.autoStartIfIdle();
  }

  async load() {
    this.loading.value = true;
    this.error.value = null;
    try {
      if (insideHostApp) await this.#loadInside();
      else await this.#loadPreview();
    } finally {
      this.loading.value = false;
    }
  }

  async #loadInside() {
    let ds;
    try {
      ds = await getDeviceState();
    } catch (err) {
      this.error.value = errorMessage(err);
      return;
    }
    if (!ds.provisioned) {
      this.error.value = t('host.not_provisioned');
      return;
    }
    if (!ds.organization_name) {
      console.warn('[v66 backfill] configured page: organization_name missing; calling register_machine');
      try {
        await invoke('register_machine');
        ds = await getDeviceState();
      } catch (err) {
        console.warn('[v66 backfill] failed', err);
      }
    }
    this.device.value = ds;
    await pushAdHocPassword(this.session.adHocPassword.value).catch((err) =>
      console.warn('device_post_ad_hoc_password failed', err),
    );
  }

  async #loadPreview() {
    this.#token = conductor.adminToken();
    if (!this.#token) {
      this.error.value = t('host.not_authenticated');
      return;
    }
    try {
      const org = (await conductor.listOrgs(this.#token))?.[0];
      if (!org) {
        this.error.value = t('host.no_org');
        return;
      }
      this.org.value = org;
      const [devices, deployments] = await Promise.all([
        conductor.listDevices(this.#token, org.id),
        conductor.listDeployments(this.#token, org.id),
      ]);
      this.deployment.value = deployments?.[0] ?? null;
      const device = devices?.[0];
      if (!device) {
        this.error.value = t('host.no_device');
        return;
      }
      this.deviceRecord.value = device;
      await this.#previewPushPassword(this.session.adHocPassword.value);
    } catch (err) {
      this.error.value = errorMessage(err);
    }
  }

  #previewPushPassword(password) {
    return conductor
      .postAdHocPassword(this.#token, this.org.value.id, this.deviceRecord.value.id, password)
      .catch((err) => console.warn('set_ad_hoc_password failed', err));
  }

  async rotatePassword() {
    this.rotating.value = true;
    try {
      const pw = generateAdHocPassword();
      if (!insideHostApp) {
        this.session.adHocPassword.value = pw;
        if (this.org.value && this.deviceRecord.value && this.#token) await this.#previewPushPassword(pw);
      } else if (this.#ownRoad()) {
        await this.#restartWith(pw);
      } else {
        // The daemon's session keeps its password until the service has
        // taken the new one; until then the page shows the one that works.
        try {
          await invoke('rotate_password', { password: pw });
        } catch (err) {
          console.warn('rotate_password (service) failed', err);
          return;
        }
        this.session.adHocPassword.value = pw;
        await pushAdHocPassword(pw).catch((err) => console.warn('device_post_ad_hoc_password failed', err));
      }
    } finally {
      this.rotating.value = false;
    }
  }

  async askForHelp() {
    this.requesting.value = true;
    this.helpError.value = null;
    try {
      if (insideHostApp) {
        await requestHelp();
      } else if (this.org.value && this.deviceRecord.value) {
        if (!this.#token) throw new Error('not authenticated');
        await conductor.postSupportRequest(this.#token, this.org.value.id, this.deviceRecord.value.id, this.deployment.value?.id);
      } else {
        throw new Error('not provisioned');
      }
      this.helpSent.value = true;
      setTimeout(() => (this.helpSent.value = false), HELP_SENT_MS);
    } catch (err) {
      this.helpError.value = errorMessage(err);
    } finally {
      this.requesting.value = false;
    }
  }

  copy = (text, tag) => this.#copyMark.copy(text, tag);
}
