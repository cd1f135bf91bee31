import { useEffect, useMemo } from 'preact/hooks';
import { useLocation } from 'preact-iso/router';
import { t } from '../../i18n/index.js';
import { MainPageModel } from './main-model.js';
import { AnonymousView } from './AnonymousView.jsx';
import { SignedInView } from './SignedInView.jsx';

export function MainPage() {
  const { route } = useLocation();
  const model = useMemo(() => new MainPageModel({ navigate: (path) => route(path) }), []);
  useEffect(() => {
    model.mount();
    return () => model.unmount();
  }, []);

  if (!model.accountLoaded.value) return <div class="centered muted text-sm">{t('common.loading')}</div>;
  if (model.signedIn.value) return <SignedInView model={model} navigate={route} />;
  return <AnonymousView model={model} />;
}
