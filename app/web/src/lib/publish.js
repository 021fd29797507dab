// The texts and rules of publishing from the studio pages: the publish panel that follows the
// snapshot's publish record, and the branch, hint and button texts of the publish dialog.
import { format_bytes, format_tenths } from './format.js';
import { has_permission } from './studio.js';

export const NEW_BRANCH = '__new__';

// A record is finished once it is "done" or "failed"; any other record is still running.
export function publish_running(record) {
  return record != null && record.phase !== 'done' && record.phase !== 'failed';
}

export function panel_title(record) {
  if (record.phase === 'done') return `Published ${record.version} to ${record.channel}`;
  if (record.phase === 'failed') return 'Publishing failed';
  return `Publishing ${record.version} to ${record.channel}`;
}

export function panel_status(record) {
  switch (record.phase) {
    case 'scanning':
      return 'Reading the build and working out what changed…';
    case 'uploading':
      if (!(record.to_upload > 0)) return 'Nothing new to upload.';
      return `Uploading ${record.uploaded} of ${record.to_upload} new pieces (${format_bytes(record.uploaded_bytes)})`;
    case 'committing':
      return 'Making it live…';
    case 'done':
      return (
        `${record.to_upload} of ${record.unique_chunks} pieces were new ` +
        `(${format_bytes(record.uploaded_bytes)} uploaded) in ${format_tenths(Number(record.seconds))} s.`
      );
    default:
      return record.error ? String(record.error) : 'Publishing failed.';
  }
}

// The filled share of the panel's bar, or null when the bar is not shown.
export function panel_fraction(record) {
  if (record.phase !== 'uploading' || !(record.to_upload > 0)) return null;
  return Math.min(1, Math.max(0, record.uploaded / record.to_upload));
}

// The branch the dialog starts on: "beta" when the game has it, else its first branch, else "stable".
export function initial_branch(channels) {
  const list = channels ?? [];
  if (list.some((c) => c.name === 'beta')) return 'beta';
  return list[0]?.name ?? 'stable';
}

export function branch_options(channels) {
  const list = channels ?? [];
  const options = list.map((c) => ({ value: c.name, label: `${c.name} (now ${c.version})` }));
  if (!list.some((c) => c.name === 'stable')) options.push({ value: 'stable', label: 'stable (new)' });
  options.push({ value: NEW_BRANCH, label: 'New branch…' });
  return options;
}

// What the dialog derives from the branch choice: the target branch, the existing branch of that
// name, whether it is protected (a new branch is protected exactly when it is "stable") and whether
// the role may publish to it.
export function publish_target(channels, role, choice, new_name) {
  const target = choice === NEW_BRANCH ? String(new_name ?? '').trim() : choice;
  const existing = (channels ?? []).find((c) => c.name === target) ?? null;
  const is_protected = existing ? existing.protected === true : target === 'stable';
  const allowed = !is_protected || has_permission(role, 'channel.protected');
  return { target, existing, protected: is_protected, allowed };
}

export function version_hint({ target, existing }) {
  const now = existing?.version
    ? `${existing.name} is on ${existing.version} now.`
    : `${target || 'This branch'} has no builds yet.`;
  return `${now} Each version number can only be used once per game.`;
}

// The line under the branch select: an error when the role may not publish there, a hint for a
// protected branch it may publish to, else none.
export function branch_note({ target, protected: is_protected, allowed }) {
  if (!allowed)
    return { error: true, text: `${target} is protected. Only owners and admins can publish to it; pick another branch.` };
  if (is_protected) return { error: false, text: `${target} is protected: players get this build as soon as it's published.` };
  return null;
}

export function submit_label(busy, target) {
  return busy ? 'Starting…' : `Publish to ${target || 'branch'}`;
}

export function can_submit({ busy, folder, version, target, allowed }) {
  return !busy && folder !== '' && String(version).trim() !== '' && target !== '' && allowed;
}
