import { signal } from '@preact/signals';

const COPIED_MS = 1_500;

/** Writes text to the system clipboard; yields whether that worked. */
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/**
 * The "just copied" mark of a page: `copied` names the value copied last for
 * 1.5 s after its copy; a failed copy shows nothing.
 */
export function copyMark() {
  const copied = signal(null);
  async function copy(text, tag) {
    if (!(await copyText(text))) return;
    copied.value = tag;
    setTimeout(() => {
      if (copied.value === tag) copied.value = null;
    }, COPIED_MS);
  }
  return { copied, copy };
}
