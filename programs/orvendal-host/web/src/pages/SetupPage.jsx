import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { useLocation } from 'preact-iso/router';
import { t } from '../i18n/index.js';
import { insideHostApp } from '../host/bridge.js';
import { clearDevice, getDeviceState, provisionDevice } from '../host/commands.js';
import { detectPlatform } from '../lib/format.js';
import { Badge, Button, TextInput } from '../ui/controls.jsx';
import { ArrowLeft, CircleCheck, KeyRound, TriangleAlert } from '../ui/icons.js';

const FINGERPRINT_KEY = 'ov-host-dev-fingerprint';
const DEFAULT_NAME = 'OrVendal Host';

const defaultMachineName = () => navigator.platform || DEFAULT_NAME;

/** The fingerprint of this web view, made once and kept. */
function deviceFingerprint() {
  let fp = null;
  try {
    fp = localStorage.getItem(FINGERPRINT_KEY);
  } catch {}
  if (fp) return fp;
  fp = crypto.randomUUID();
  try {
    localStorage.setItem(FINGERPRINT_KEY, fp);
  } catch {}
  return fp;
}

export function SetupPage() {
  const { route } = useLocation();
  const token = useSignal('');
  const machineName = useSignal('');
  const busy = useSignal(false);
  const error = useSignal(null);
  const device = useSignal(null);

  useEffect(() => {
    getDeviceState()
      .then((ds) => {
        device.value = ds;
        machineName.value = ds?.display_name ? ds.display_name : defaultMachineName();
      })
      .catch((err) => {
        console.warn('device_state failed', err);
        machineName.value = defaultMachineName();
      });
  }, []);

  const bind = async (e) => {
    e.preventDefault();
    const installToken = token.value.trim();
    if (!installToken) return;
    busy.value = true;
    error.value = null;
    try {
      device.value = await provisionDevice({
        installToken,
        fingerprint: deviceFingerprint(),
        displayName: machineName.value.trim() || DEFAULT_NAME,
        platform: detectPlatform(navigator.userAgent),
      });
      route('/v2/configured');
    } catch (err) {
      error.value = err instanceof Error ? err.message : String(err);
    } finally {
      busy.value = false;
    }
  };

  const clearBinding = async () => {
    if (!window.confirm(t('setup.confirm_unbind'))) return;
    busy.value = true;
    try {
      await clearDevice();
      device.value = await getDeviceState();
    } catch (err) {
      console.warn('clearing the binding failed', err);
    } finally {
      busy.value = false;
    }
  };

  const ds = device.value;
  return (
    <div class="page">
      <header class="bar">
        <Button variant="ghost" size="sm" onClick={() => route('/v2')}>
          <ArrowLeft class="icon" />
          {t('common.back')}
        </Button>
        <span class="spacer" />
        <Badge variant="outline">{t('setup.badge')}</Badge>
      </header>
      <main class="column setup">
        <div class="setup-head">
          <span class="tile">
            <KeyRound class="icon" />
          </span>
          <h1 class="text-xl strong">{t('setup.heading')}</h1>
          <p class="text-sm muted">{t('setup.subtitle')}</p>
        </div>

        {ds?.provisioned && (
          <section class="success-box" data-testid="provisioned">
            <p class="success-title text-sm strong">
              <CircleCheck class="icon" />
              {t('setup.already_provisioned')}
            </p>
            <p class="text-sm">
              {ds.organization_name ?? ''} · {ds.deployment_config_name ?? '—'}
            </p>
            <div class="button-row">
              <Button size="sm" onClick={() => route('/v2/configured')}>
                {t('common.open')}
              </Button>
              <Button size="sm" variant="outline" disabled={busy.value} onClick={clearBinding}>
                {t('setup.clear_binding')}
              </Button>
            </div>
          </section>
        )}

        <form class="card form-card" onSubmit={bind}>
          <label class="form-field">
            <span class="label">{t('setup.machine_name')}</span>
            <TextInput id="display-name" required value={machineName} />
          </label>
          <label class="form-field">
            <span class="label">{t('setup.install_token')}</span>
            <TextInput
              id="install-token"
              required
              value={token}
              placeholder={t('setup.install_token_placeholder')}
              autocomplete="off"
              spellcheck={false}
              autocapitalize="off"
            />
          </label>
          {error.value && (
            <p class="error-line text-sm" data-testid="bind-error">
              <TriangleAlert class="icon" />
              <span>{error.value}</span>
            </p>
          )}
          <Button type="submit" class="full" disabled={busy.value || !token.value.trim()}>
            {busy.value ? t('setup.binding') : t('setup.bind_device')}
          </Button>
          {!insideHostApp && <p class="text-xs muted center">{t('setup.browser_preview_note')}</p>}
        </form>
      </main>
    </div>
  );
}
