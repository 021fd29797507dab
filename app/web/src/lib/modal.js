// Opens a <dialog> as a modal for as long as the element exists. Its close request (Escape,
// wherever focus is) calls `oncancel` instead of closing it: the owner closes it by removing the
// element. A click on the backdrop calls `onbackdrop` when one is given and does nothing otherwise.
export function modal(node, options) {
  let opts = options;
  let mounted = true;
  // Whether the close request now closing the dialog has already been reported.
  let reported = false;
  node.showModal();
  // Only now, so that opening still focuses the first control: the dialog itself takes focus when
  // the focused control inside it goes away.
  if (!node.hasAttribute('tabindex')) node.tabIndex = -1;

  // Escape reaches the dialog as this event even after the focused control was removed or
  // disabled, when no key event reaches the dialog any more.
  const on_cancel = (e) => {
    e.preventDefault();
    reported = true;
    opts.oncancel?.();
  };
  // A browser may close the dialog regardless, on a repeated Escape without a click or key press
  // in between. The request goes to the owner all the same, and a dialog its owner keeps (one
  // waiting on the native side, say) opens again.
  const on_close = () => {
    if (!mounted) return;
    if (!reported) opts.oncancel?.();
    reported = false;
    queueMicrotask(() => {
      if (mounted && !node.open && node.isConnected) node.showModal();
    });
  };
  const on_click = (e) => {
    if (!opts.onbackdrop || e.target !== node) return;
    const r = node.getBoundingClientRect();
    const outside = e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
    if (outside) opts.onbackdrop();
  };
  // A control that is removed or disabled while it has focus leaves focus on the page body,
  // behind the dialog, where Tab and Enter do nothing useful (a disabled one may hold it until the
  // next frame, and then let go).
  const keep_focus = () => {
    const at = document.activeElement;
    if (node.open && (!node.contains(at) || at.disabled === true)) node.focus();
  };
  const watcher = new MutationObserver(keep_focus);
  watcher.observe(node, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
  node.addEventListener('cancel', on_cancel);
  node.addEventListener('close', on_close);
  node.addEventListener('click', on_click);

  return {
    update(next) {
      opts = next;
    },
    destroy() {
      mounted = false;
      watcher.disconnect();
      node.removeEventListener('cancel', on_cancel);
      node.removeEventListener('close', on_close);
      node.removeEventListener('click', on_click);
      if (node.open) node.close();
    },
  };
}
