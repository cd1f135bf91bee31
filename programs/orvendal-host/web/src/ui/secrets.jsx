// The code, ID and password rows that the main and configured pages share.
import clsx from 'clsx';
import { t } from '../i18n/index.js';
import { maskedPassword } from '../lib/format.js';
import { Button } from './controls.jsx';
import { Check, Copy, Eye, EyeOff, RefreshCw } from './icons.js';

function IconButton({ title, children, ...rest }) {
  return (
    <Button variant="ghost" size="icon" title={title} aria-label={title} {...rest}>
      {children}
    </Button>
  );
}

export function CopyButton({ copied, title, onClick }) {
  return (
    <IconButton title={title} onClick={onClick}>
      {copied ? <Check class="icon copied" /> : <Copy class="icon" />}
    </IconButton>
  );
}

/** An ID or code in large monospaced figures, with a copy button when `copy` is given. */
export function IdRow({ text, big, copy, copied, onCopy, testid, children }) {
  return (
    <section class="field">
      <span class="label">{t('host.your_id')}</span>
      <div class="value-row">
        <span class={clsx('mono secret', big ? 'big' : 'code')} data-testid={testid}>
          {text}
        </span>
        {copy && <CopyButton title={t('host.copy_id')} copied={copied} onClick={onCopy} />}
      </div>
      {children}
    </section>
  );
}

/** The rotate control of the password label: an icon, or an icon with its word. */
export function RotateButton({ withWord, spinning, disabled, onClick }) {
  const icon = <RefreshCw class={clsx('icon', spinning && 'animate-spin')} />;
  if (withWord) {
    return (
      <Button variant="ghost" size="sm" class="rotate" disabled={disabled} onClick={onClick}>
        {icon}
        {t('host.rotate')}
      </Button>
    );
  }
  return (
    <IconButton class="small-icon" title={t('host.rotate_password')} disabled={disabled} onClick={onClick}>
      {icon}
    </IconButton>
  );
}

/**
 * The pairing password with its show/hide toggle and copy button. `model`
 * holds `passwordShown` and `copied`; `copyWhenEmpty` keeps the copy button
 * for an empty password.
 */
export function PasswordRow({ model, password, rotate, hint, copyWhenEmpty = false }) {
  const shown = model.passwordShown.value;
  const toggleTitle = shown ? t('host.hide_password') : t('host.show_password');
  return (
    <section class="field">
      <div class="label-row">
        <span class="label">{t('host.password')}</span>
        {rotate}
      </div>
      <div class="value-row">
        <span class="mono secret" data-testid="password">{maskedPassword(password, shown)}</span>
        <IconButton title={toggleTitle} onClick={() => (model.passwordShown.value = !shown)}>
          {shown ? <EyeOff class="icon" /> : <Eye class="icon" />}
        </IconButton>
        {(password || copyWhenEmpty) && (
          <CopyButton
            title={t('host.copy_password')}
            copied={model.copied.value === 'pw'}
            onClick={() => model.copy(password, 'pw')}
          />
        )}
      </div>
      {hint && <p class="text-xs muted">{hint}</p>}
    </section>
  );
}
