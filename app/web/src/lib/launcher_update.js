// The update line of the settings' launcher block.
import { format_bytes, percent } from './format.js';

export function update_line(u) {
  switch (u.phase) {
    case 'disabled':
      return "This build doesn't update itself.";
    case 'checking':
      return 'Checking for a newer version…';
    case 'up_to_date':
      return 'You have the newest version.';
    case 'downloading': {
      const amount =
        u.total_bytes > 0 ? `${percent(u.done_bytes, u.total_bytes)}%` : format_bytes(u.done_bytes);
      return `Downloading version ${u.version} (${amount})…`;
    }
    case 'ready':
      return `Version ${u.version} is ready. Restarting takes a few seconds; running games keep running.`;
    case 'failed':
      return u.error ?? "Couldn't check for updates.";
    default:
      return '';
  }
}
