import { useSignal } from '@preact/signals';
import { useEffect, useMemo } from 'preact/hooks';
import { t } from '../../i18n/index.js';
import { insideHostApp } from '../../host/bridge.js';
import { failureText } from '../../host/session-failure.js';
import { Badge, Button, StatusDot } from '../../ui/controls.jsx';
import { CircleCheck, LifeBuoy, Settings, TriangleAlert } from '../../ui/icons.js';
import { IdRow, PasswordRow, RotateButton } from '../../ui/secrets.jsx';
import { ConfiguredPageModel } from './configured-model.js';

const ONLINE = new Set(['waiting', 'paired', 'reconnecting']);
const STATUS_KEYS = {
  paired: 'host.configured_status_paired',
  waiting: 'host.configured_status_waiting',
  connecting: 'host.configured_status_connecting',
  reconnecting: 'host.configured_status_reconnecting',
};

function statusLine(status, message) {
  if (status === 'error') {
    return t('host.configured_status_error', {
      message: failureText(message) ?? t('host.configured_status_error_fallback'),
    });
  }
  return t(STATUS_KEYS[status] ?? 'host.status_idle');
}

function Header({ model }) {
  const logoFailed = useSignal(false);
  const logo = model.logoUrl.value;
  const name = model.orgName.value;
  return (
    <header class="bar">
      {logo ? (
        !logoFailed.value && (
          <img class="org-logo" src={logo} alt="Company logo" onError={() => (logoFailed.value = true)} />
        )
      ) : (
        <span class="tile small" data-testid="org-letter">{(name[0] ?? 'O').toUpperCase()}</span>
      )}
      <div class="bar-text">
        <div class="truncate strong text-sm" data-testid="org-name" title={name}>{name || t('common.loading')}</div>
        <div class="truncate muted text-xs" title={model.displayName.value}>{model.displayName.value || '—'}</div>
      </div>
      <Badge variant="primary">{t('host.badge_configured')}</Badge>
    </header>
  );
}

function Ready({ model }) {
  const s = model.session;
  const status = s.status.value;
  const id = model.reachableId.value;
  return (
    <main class="configured-body">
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
        copyWhenEmpty
        rotate={
          <RotateButton
            spinning={model.rotating.value}
            disabled={model.rotating.value}
            onClick={() => model.rotatePassword()}
          />
        }
        hint={t('host.share_hint_configured')}
      />
      {/* One height in every status (the style sheet's), so that "Get
          help" stays where it is while a failing session retries; a long
          reason scrolls inside. */}
      <section class="card status-box configured-status">
        <div class="status-box-row">
          <StatusDot
            online={ONLINE.has(status)}
            label={
              <span class="status-lines">
                <span class="note-scroll" data-testid="status">{statusLine(status, s.statusMessage.value)}</span>
                {s.rejectedCodeHint.value && <span class="text-xs amber">{t('host.code_reassigned_hint')}</span>}
              </span>
            }
          />
          <span class="deployment muted text-xs" data-testid="deployment-name">{model.deploymentName.value}</span>
        </div>
      </section>
      {model.helpSent.value ? (
        <section class="success-box" data-testid="help-sent">
          <p class="success-title text-sm strong">
            <CircleCheck class="icon" />
            {t('host.help_on_way_title')}
          </p>
          <p class="text-sm">{t('host.help_on_way_body')}</p>
        </section>
      ) : (
        <section class="help">
          <Button size="lg" class="full tall" disabled={model.requesting.value} onClick={() => model.askForHelp()}>
            <LifeBuoy class="icon" />
            {model.requesting.value ? t('host.requesting') : t('host.get_help')}
          </Button>
          {model.helpError.value && <p class="error-text text-sm" data-testid="help-error">{model.helpError.value}</p>}
          <p class="text-xs muted center">{t('host.get_help_subtitle')}</p>
        </section>
      )}
    </main>
  );
}

export function ConfiguredPage() {
  const model = useMemo(() => new ConfiguredPageModel(), []);
  useEffect(() => {
    model.mount();
    return () => model.unmount();
  }, []);

  let body;
  if (model.loading.value) {
    body = <div class="centered muted text-sm">{t('common.loading')}</div>;
  } else if (model.error.value) {
    body = (
      <main class="configured-body">
        <p class="error-line boxed text-sm" data-testid="configured-error">
          <TriangleAlert class="icon" />
          <span>{model.error.value}</span>
        </p>
        {insideHostApp && (
          <Button variant="outline" size="sm" onClick={() => location.assign('/v2/setup')}>
            <Settings class="icon" />
            {t('host.setup')}
          </Button>
        )}
      </main>
    );
  } else {
    body = <Ready model={model} />;
  }
  const ready = !model.loading.value && !model.error.value;
  return (
    <div class="page">
      <Header model={model} />
      {body}
      {ready && (
        <footer class="bar bottom">
          <span class="truncate">{t('host.configured_by', { org: model.orgName.value })}</span>
          <span class="spacer" />
          {model.version.value && <span class="tabular">v{model.version.value}</span>}
        </footer>
      )}
    </div>
  );
}
