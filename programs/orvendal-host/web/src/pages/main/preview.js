// What the main page's commands answer in the browser preview, so the page
// can be drawn and clicked through without the application.
import { PREVIEW_CONDUCTOR_URL as PREVIEW_CONDUCTOR } from '../../host/site.js';

const PREVIEW_EMAIL = 'demo@orvendal.test';

export function makePreviewCommands() {
  let signedIn = false;
  return function previewAnswer(cmd, args) {
    switch (cmd) {
      case 'auth_state':
        return {
          logged_in: signedIn,
          email: signedIn ? PREVIEW_EMAIL : null,
          conductor_url: PREVIEW_CONDUCTOR,
          has_machine_credential: signedIn,
        };
      case 'list_my_devices': {
        if (!signedIn) return [];
        const now = new Date().toISOString();
        return [{
          id: 'demo-device-uuid-0001',
          organization_id: 'demo-org-uuid-0001',
          public_id: '123 456 789',
          public_id_raw: '123456789',
          display_name: 'MacBook Air (this Mac)',
          platform: 'macos',
          policy_id: null,
          status: 'active',
          is_online: true,
          group_ids: [],
          last_seen_at: now,
          created_at: now,
        }];
      }
      case 'login':
        if (args.email && args.password && args.password.length >= 8) {
          signedIn = true;
          return undefined;
        }
        throw new Error('invalid credentials (mock)');
      case 'logout':
        signedIn = false;
        return undefined;
      default:
        return undefined;
    }
  };
}
