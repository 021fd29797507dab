// Opens a <dialog> as a modal for as long as the element exists. The dialog's own closing on
// Escape is replaced by `oncancel`; a click on the backdrop calls `onbackdrop` when one is given
// and does nothing otherwise. Removing the element closes the dialog.
export function modal(node, options) {
  let opts = options;
  node.showModal();

  const on_key = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    opts.oncancel?.();
  };
  const on_cancel = (e) => e.preventDefault();
  const on_click = (e) => {
    if (!opts.onbackdrop || e.target !== node) return;
    const r = node.getBoundingClientRect();
    const outside = e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
    if (outside) opts.onbackdrop();
  };
  node.addEventListener('keydown', on_key);
  node.addEventListener('cancel', on_cancel);
  node.addEventListener('click', on_click);

  return {
    update(next) {
      opts = next;
    },
    destroy() {
      node.removeEventListener('keydown', on_key);
      node.removeEventListener('cancel', on_cancel);
      node.removeEventListener('click', on_click);
      if (node.open) node.close();
    },
  };
}
