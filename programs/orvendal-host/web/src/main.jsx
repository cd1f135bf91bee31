import { render } from 'preact';
import './styles/theme.css';
import './styles/controls.css';
import './styles/pages.css';
import { setupLanguage } from './i18n/index.js';
import { App } from './app.jsx';

document.documentElement.classList.add('dark');
render(<App />, document.getElementById('app'));
setupLanguage();
