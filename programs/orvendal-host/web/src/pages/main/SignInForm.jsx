import clsx from 'clsx';
import { t } from '../../i18n/index.js';
import { Button, TextInput } from '../../ui/controls.jsx';
import { LogIn, UserPlus } from '../../ui/icons.js';

export function SignInForm({ model }) {
  const login = model.formMode.value === 'login';
  const submit = (e) => {
    e.preventDefault();
    model.submitSignIn();
  };
  const tab = (mode, key) => (
    <button
      type="button"
      role="tab"
      aria-selected={model.formMode.value === mode}
      class={clsx('tab', model.formMode.value === mode && 'active')}
      onClick={() => (model.formMode.value = mode)}
    >
      {t(key)}
    </button>
  );
  return (
    <form class="sign-in" onSubmit={submit}>
      <div class="sign-in-head">
        <h2 class="text-sm strong">{t('host.sign_in_heading')}</h2>
        <Button variant="ghost" size="sm" onClick={() => (model.signInOpen.value = false)}>
          {t('common.cancel')}
        </Button>
      </div>
      <div class="tabs" role="tablist">
        {tab('login', 'host.sign_in_tab')}
        {tab('signup', 'host.create_account_tab')}
      </div>
      <label class="form-field">
        <span class="label">{t('host.email')}</span>
        <TextInput id="email" type="email" autocomplete="email" required value={model.emailField} />
      </label>
      <label class="form-field">
        <span class="label">{t('host.form_password')}</span>
        <TextInput
          id="password"
          type="password"
          required
          autocomplete={login ? 'current-password' : 'new-password'}
          minLength={login ? 1 : 10}
          value={model.passwordField}
        />
      </label>
      {model.formError.value && <p class="error-box text-sm" data-testid="form-error">{model.formError.value}</p>}
      {model.formNotice.value && <p class="notice-box text-sm">{t(model.formNotice.value)}</p>}
      <Button type="submit" class="full" disabled={model.submitting.value}>
        {login ? <LogIn class="icon" /> : <UserPlus class="icon" />}
        {login ? t('host.sign_in_tab') : t('host.create_account_tab')}
      </Button>
    </form>
  );
}
