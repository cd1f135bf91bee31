// A small card for a window of its own, labelled "indicator", that names the
// viewer connected to this Mac. Its texts are English only.
import { useSignal } from '@preact/signals';
import { useEffect, useMemo } from 'preact/hooks';
import { listen } from '../host/bridge.js';
import { destroyOwnWindow, hideOwnWindow } from '../host/shell.js';
import { durationText, safeImageUrl } from '../lib/format.js';
import { Minus, Monitor } from '../ui/icons.js';

function readQuery() {
  const q = new URLSearchParams(location.search);
  const get = (k) => q.get(k) ?? '';
  return { code: get('code'), name: get('name'), phone: get('phone'), avatar: get('avatar') };
}

function dismiss() {
  hideOwnWindow().catch((err) => console.error('indicator dismiss failed', err));
}

export function IndicatorPage() {
  const viewer = useMemo(readQuery, []);
  const elapsed = useSignal(0);

  useEffect(() => {
    const started = Date.now();
    const timer = setInterval(() => (elapsed.value = Math.floor((Date.now() - started) / 1000)), 1000);
    let live = true;
    let stop = null;
    listen('session-event', (payload) => {
      const status = String(payload?.status ?? '').toLowerCase();
      if (live && status && status !== 'paired') {
        destroyOwnWindow().catch((err) => console.error('indicator self-destroy failed', err));
      }
    }).then(
      (fn) => (live ? (stop = fn) : fn()),
      (err) => console.error('indicator listen(session-event) failed', err),
    );
    return () => {
      live = false;
      clearInterval(timer);
      stop?.();
    };
  }, []);

  const { code, name, phone } = viewer;
  const avatar = safeImageUrl(viewer.avatar);
  const initial = name.trim() ? name.trim()[0].toUpperCase() : '?';
  return (
    <div class="indicator">
      <header class="indicator-bar" data-app-region="drag">
        <div class="indicator-brand">
          <Monitor size={18} />
          <span>OrVendal</span>
        </div>
        <button type="button" class="indicator-dismiss" title="Dismiss" aria-label="Dismiss" onClick={dismiss}>
          <Minus size={16} />
        </button>
      </header>
      <div class="indicator-body">
        <div class="indicator-avatar">
          {avatar ? (
            <img src={avatar} alt={name || 'viewer'} draggable={false} />
          ) : (
            <span class="indicator-initial" data-testid="initial">{initial}</span>
          )}
          <span class="indicator-live" aria-label="connected" role="img">
            <span class="indicator-live-halo animate-ping" />
          </span>
        </div>
        <div class="indicator-lines">
          <div class="indicator-name truncate" data-testid="viewer-name">{name || 'Anonymous connection'}</div>
          {phone && <div class="truncate" data-testid="viewer-phone">{phone}</div>}
          {code && <div class="truncate" data-testid="viewer-code">Session ID: {code}</div>}
          <div class="indicator-duration tabular" data-testid="duration">Duration {durationText(elapsed.value)}</div>
        </div>
      </div>
    </div>
  );
}
