import { t } from '../../i18n/index.js';
import { Button, StatusDot } from '../../ui/controls.jsx';
import { LogOut, Pause, Play, RefreshCw, Settings, Shield, TriangleAlert } from '../../ui/icons.js';
import { IdRow, PasswordRow, RotateButton } from '../../ui/secrets.jsx';
import { StatusNote } from '../../ui/status-note.jsx';
import { statusText } from './status.js';

function Permissions({ model }) {
  const p = model.permissions.value;
  const row = (key, pane) => (
    <li class="permission">
      <span class="text-sm">• {t(key)}</span>
      <Button variant="outline" size="sm" onClick={() => model.openPermissionPane(pane)}>
        {t('host.permissions_open_settings')}
      </Button>
    </li>
  );
  return (
    <section class="warning-box" data-testid="permissions">
      <p class="warning-title text-sm strong">
        <TriangleAlert class="icon" />
        {t('host.permissions_title')}
      </p>
      <ul>
        {!p.screen_recording && row('host.permissions_screen_recording', 'screen-recording')}
        {!p.accessibility && row('host.permissions_accessibility', 'accessibility')}
      </ul>
    </section>
  );
}

export function SignedInView({ model, navigate }) {
  const s = model.session;
  const id = model.reachableId.value;
  const paused = model.paused.value;
  const granted = model.permissionsGranted.value;
  return (
    <div class="signed-in">
      <header class="bar">
        <img class="bar-logo" src="/favicon.png" alt="" width="32" height="32" />
        <div class="bar-text">
          <div class="truncate strong text-sm" data-testid="device-name">
            {model.deviceName.value || t('host.this_machine')}
          </div>
          <div class="truncate muted text-xs">{model.email.value}</div>
        </div>
        <Button
          variant="ghost"
          size="icon"
          title={t('common.refresh')}
          aria-label={t('common.refresh')}
          onClick={() => model.refreshAccount()}
        >
          <RefreshCw class="icon" />
        </Button>
      </header>

      <main class="signed-in-body">
        <IdRow
          text={id.text}
          big
          testid="public-id"
          copy={!!id.copy}
          copied={model.copied.value === 'id'}
          onCopy={() => model.copy(id.copy, 'id')}
        />
        <PasswordRow
          model={model}
          password={s.adHocPassword.value}
          rotate={<RotateButton withWord onClick={() => model.rotatePassword()} />}
          hint={t('host.share_hint_generic')}
        />

        <section class="card status-box">
          <div class="status-box-row">
            <StatusDot online={model.online.value} label={statusText(model)} />
            <Button
              variant={paused ? 'default' : 'outline'}
              size="sm"
              data-testid="pause"
              disabled={s.starting.value || (!paused && !granted)}
              onClick={() => model.togglePause()}
            >
              {paused ? <Play class="icon" /> : <Pause class="icon" />}
              {paused ? t('host.resume') : t('host.pause_sharing')}
            </Button>
          </div>
          <StatusNote session={s} />
        </section>

        {!granted && <Permissions model={model} />}
      </main>

      <footer class="bar bottom">
        <span class="footer-group">
          <Shield class="icon" />
          <span>{t('host.generic_mode')}</span>
          <span aria-hidden="true">·</span>
          <Button variant="link" size="sm" onClick={model.openTerms}>
            {t('host.terms_link')}
          </Button>
        </span>
        <span class="spacer" />
        <span class="footer-group">
          <Button variant="ghost" size="sm" onClick={() => navigate('/v2/setup')}>
            <Settings class="icon" />
            {t('host.bind_to_tenant')}
          </Button>
          <Button variant="ghost" size="sm" onClick={() => model.signOut()}>
            <LogOut class="icon" />
            {t('host.sign_out')}
          </Button>
        </span>
      </footer>
    </div>
  );
}
