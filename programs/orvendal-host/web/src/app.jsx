import { Component } from 'preact';
import { useEffect } from 'preact/hooks';
import { LocationProvider, Router, Route, useLocation } from 'preact-iso/router';
import { t, textsReady } from './i18n/index.js';
import { MainPage } from './pages/main/MainPage.jsx';
import { SetupPage } from './pages/SetupPage.jsx';
import { ConfiguredPage } from './pages/configured/ConfiguredPage.jsx';
import { IndicatorPage } from './pages/IndicatorPage.jsx';

function Centered({ children }) {
  return <div class="centered muted text-sm">{children}</div>;
}

function StartPage() {
  const { route } = useLocation();
  useEffect(() => route('/v2', true), []);
  return <Centered>{t('common.loading')}</Centered>;
}

export function ErrorPage({ status, message }) {
  return (
    <div class="centered error-page">
      <h1 class="text-3xl tabular">{status}</h1>
      <p class="muted">{message}</p>
    </div>
  );
}

function NotFound() {
  const { path } = useLocation();
  return <ErrorPage status={404} message={`Not found: ${path}`} />;
}

// A fault in page code shows the error page instead of a blank window.
class PageErrors extends Component {
  state = { error: null };
  componentDidCatch(error) {
    console.error(error);
    this.setState({ error });
  }
  render({ children }, { error }) {
    return error ? <ErrorPage status={500} message={error?.message ?? String(error)} /> : children;
  }
}

function RoutedPage() {
  const { path } = useLocation();
  return (
    <PageErrors key={path}>
      <Router>
        <Route path="/" component={StartPage} />
        <Route path="/v2" component={MainPage} />
        <Route path="/v2/configured" component={ConfiguredPage} />
        <Route path="/v2/indicator" component={IndicatorPage} />
        <Route path="/v2/setup" component={SetupPage} />
        <Route default component={NotFound} />
      </Router>
    </PageErrors>
  );
}

/** The root layout: texts first, then the page of the address. */
export function App() {
  if (!textsReady.value) return null;
  return (
    <LocationProvider>
      <RoutedPage />
    </LocationProvider>
  );
}
