import clsx from 'clsx';
import { t } from '../../i18n/index.js';
import { Button, StatusDot } from '../../ui/controls.jsx';
import { Shield } from '../../ui/icons.js';
import { codeWithoutHyphens, displayCode } from '../../lib/format.js';
import { IdRow, PasswordRow, RotateButton } from '../../ui/secrets.jsx';
import { StatusNote } from '../../ui/status-note.jsx';
import { SignInForm } from './SignInForm.jsx';
import { statusText } from './status.js';

function Brand() {
  return (
    <header class="brand">
      <img class="brand-logo" src="/favicon.png" alt="" width="56" height="56" />
      <h1 class="brand-title">
        <span class="brand-or">Or</span>
        <span class="brand-vendal">Vendal</span> Host
      </h1>
      <p class="muted text-sm">{t('host.share_hint_anonymous')}</p>
    </header>
  );
}

function LegalLink({ onClick, children }) {
  return (
    <Button variant="link" size="sm" class="legal-link" onClick={onClick}>
      {children}
    </Button>
  );
}

function TermsGate({ model }) {
  return (
    <section class="card terms-gate" aria-labelledby="terms-title">
      <div class="terms-head">
        <span class="terms-icon">
          <Shield class="icon" />
        </span>
        <h2 id="terms-title" class="text-base strong">{t('host.terms_gate_title')}</h2>
      </div>
      <p class="text-sm muted">{t('host.terms_gate_body')}</p>
      <p class="text-sm">
        {t('host.terms_agree_prefix')} <LegalLink onClick={model.openTerms}>{t('host.terms_link')}</LegalLink>{' '}
        {t('host.terms_and')} <LegalLink onClick={model.openPrivacy}>{t('host.privacy_link')}</LegalLink>.
      </p>
      <Button class="full" onClick={() => model.acceptTerms()}>
        {t('host.terms_accept_button')}
      </Button>
    </section>
  );
}

function CodeCard({ model }) {
  const s = model.session;
  const code = s.sessionCode.value;
  const hint = !!s.rejectedCodeHint.value;
  return (
    <section class="card code-card">
      <IdRow
        text={displayCode(code)}
        testid="session-code"
        copy={!!code}
        copied={model.copied.value === 'id'}
        onCopy={() => model.copy(codeWithoutHyphens(code), 'id')}
      >
        {/* Always laid out, shown only while the relay's reassignment is
            recent, so that its coming and going moves nothing below. */}
        <p class={clsx('text-xs amber code-hint', !hint && 'unseen')} data-testid="code-hint">
          {t('host.code_reassigned_hint')}
        </p>
      </IdRow>
      <PasswordRow
        model={model}
        password={s.adHocPassword.value}
        rotate={<RotateButton onClick={() => model.rotatePassword()} />}
      />
      <div class="status-row">
        <StatusDot online={model.online.value} />
        <span class="text-sm" data-testid="status">{statusText(model)}</span>
      </div>
      <StatusNote session={s} boxed hint={false} />
    </section>
  );
}

function SignInPitch({ model }) {
  return (
    <section class="pitch">
      {model.signInOpen.value ? (
        <SignInForm model={model} />
      ) : (
        <div class="pitch-row">
          <span class="text-sm muted">{t('host.saved_device_pitch')}</span>
          <Button variant="link" size="sm" onClick={() => (model.signInOpen.value = true)}>
            {t('host.sign_in_instead')}
          </Button>
        </div>
      )}
    </section>
  );
}

export function AnonymousView({ model }) {
  return (
    <main class="column anonymous">
      <Brand />
      {model.gatePassed.value ? (
        <>
          <CodeCard model={model} />
          <SignInPitch model={model} />
        </>
      ) : (
        <TermsGate model={model} />
      )}
      <footer class="legal text-xs muted">
        <LegalLink onClick={model.openTerms}>{t('host.terms_link')}</LegalLink>
        <span aria-hidden="true">·</span>
        <LegalLink onClick={model.openPrivacy}>{t('host.privacy_link')}</LegalLink>
      </footer>
    </main>
  );
}
